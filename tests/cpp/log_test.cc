// The logging facade: arguments are evaluated only while a sink listens, and an event reaches
// the sink with its target, level, message and fields as written.
#include <gtest/gtest.h>

#include <string>

#include "log/log.h"

namespace sorvane {
namespace {

TEST(LogFacade, ArgumentsAreEvaluatedOnlyWhileASinkListens) {
  int built = 0;
  auto value = [&built] {
    ++built;
    return std::string("v") + std::to_string(built);
  };
  std::vector<log::Event> seen;

  log::Sink previous = log::set_sink({});
  SORVANE_LOG_INFO(log::kClient, "quiet", {{"k", value()}});
  SORVANE_LOG_WARN(log::kClient, std::string("quiet ") + value());
  EXPECT_EQ(built, 0);
  EXPECT_FALSE(log::enabled());

  log::set_sink([&seen](const log::Event& e) { seen.push_back(e); });
  EXPECT_TRUE(log::enabled());
  SORVANE_LOG_INFO(log::kRegistry, "heard", {{"first", value()}, {"second", "text"}});
  SORVANE_LOG_WARN(log::kCredentials, std::string("also ") + value());
  log::set_sink(std::move(previous));

  EXPECT_EQ(built, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, log::kRegistry);
  EXPECT_EQ(seen[0].level, log::Level::Info);
  EXPECT_EQ(seen[0].message, "heard");
  ASSERT_EQ(seen[0].fields.size(), 2u);
  EXPECT_EQ(seen[0].fields[0].name, "first");
  EXPECT_EQ(seen[0].fields[0].value, "v1");
  EXPECT_EQ(seen[0].fields[1].name, "second");
  EXPECT_EQ(seen[0].fields[1].value, "text");
  EXPECT_EQ(seen[1].target, log::kCredentials);
  EXPECT_EQ(seen[1].level, log::Level::Warn);
  EXPECT_EQ(seen[1].message, "also v2");
  EXPECT_TRUE(seen[1].fields.empty());
}

}  // namespace
}  // namespace sorvane
