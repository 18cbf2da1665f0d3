/*
 * Refuses a rendered request whose stream flag disagrees with the way its reply will be read, in
 * either direction.
 */
#include "protocol/row.h"

#include <string>
#include <utility>

namespace sorvane::protocol {

Result<void> check_stream_flag(bool stream_flag, bool streamed, std::string_view items) {
  if (streamed && !stream_flag) return err(ClientError::invalid_input("a streamed request must carry stream: true"));
  if (!streamed && stream_flag) {
    std::string detail = "stream: true asks for ";
    detail.append(items).append("; a whole reply cannot carry them");
    return err(ClientError::invalid_input(std::move(detail)));
  }
  // Reached only when both flags are true or both are false.
  return {};
}

}  // namespace sorvane::protocol
