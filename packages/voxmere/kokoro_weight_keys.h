// How the speech network's checkpoint keys (PyTorch names) become the
// network's parameter keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::voxmere {

// The parameter key of checkpoint key `key`, or nothing for keys the network
// does not hold (the ALBERT pooler): layer lists are renamed
// ("albert_layer_groups" -> "albertLayerGroups", "albert_layers" ->
// "albertLayers"), a text-encoder block's children 0 and 1 become "conv" and
// "norm", and "decoder.asr_res.0." becomes "decoder.asr_res.conv.".
std::optional<std::string> parameterKey(std::string_view key);

}  // namespace tolvane::voxmere
