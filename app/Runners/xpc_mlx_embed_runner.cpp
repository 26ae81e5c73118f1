/*
 * Supplies the embedding runner's two input hooks: inputOf reads a list of texts from the job's
 * JSON object, and setInput moves such a list into a request. inputOf also builds a probe request,
 * so that the request's own limits reject bad texts early.
 */
#include "app/Runners/xpc_mlx_embed_runner.h"

#include "app/Runners/runner_error.h"

namespace tolvane {

template <>
void XPCMLXEmbedRunner::setInput(XPCMLXEmbedRequest& request, std::vector<std::string> input) {
  request.inputs = std::move(input);
}

template <>
std::vector<std::string> XPCMLXEmbedRunner::inputOf(const json::Json& object, const TaskAssignment& task) {
  std::vector<std::string> texts;
  const auto input = object.find("input");
  bool usable = false;
  if (input != object.end() && input->is_array()) {
    usable = true;
    for (const json::Json& text : *input) {
      if (!text.is_string()) {
        usable = false;
        break;
      }
      texts.push_back(text.get<std::string>());
    }
  }
  // A lone string becomes a list of one.
  if (!usable && input != object.end() && input->is_string()) {
    texts = {input->get<std::string>()};
    usable = true;
  }
  if (!usable) throw RunnerError::executionFailed("input_rejected: embedding input must be text or a text array");
  // The probe is discarded; it is built only for its checks. The lambda copies texts, which are
  // still returned below.
  modelRequest<XPCMLXEmbedRequest>(task.id, task.requirements.modelId.value_or(""), kProbeManifest,
                                    [&texts](XPCMLXEmbedRequest& probe) { setInput(probe, texts); });
  return texts;
}

}  // namespace tolvane
