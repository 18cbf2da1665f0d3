#include "client/selection.h"

#include <algorithm>

namespace sorvane::client {

Result<ModelList, std::string> requested_models(std::string_view model,
                                                const std::optional<std::vector<std::string>>& models) {
  const bool model_set = !model.empty();
  const bool models_set = models.has_value();
  if (models_set && models->empty()) return err(std::string("models must not be empty"));
  if (model_set && models_set) return err(std::string("both model and models are set; use exactly one"));
  if (!model_set && !models_set) return err(std::string("either model or models is required"));

  ModelList list;
  if (model_set) {
    list.names.emplace_back(model);
    return list;
  }
  list.from_models = true;
  list.names.reserve(std::min(models->size(), kMaxCandidates + 1));
  for (const auto& name : *models) {
    if (std::find(list.names.begin(), list.names.end(), name) != list.names.end()) continue;
    if (list.names.size() == kMaxCandidates)
      return err("models must not exceed " + std::to_string(kMaxCandidates) + " candidates");
    list.names.push_back(name);
  }
  return list;
}

}  // namespace sorvane::client
