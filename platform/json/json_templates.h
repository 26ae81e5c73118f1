// The JSON library's document type, its parsers (the `_json` literal, strings,
// streams) and its serializer are instantiated once, in json_templates.cpp,
// rather than in every unit that parses or dumps a document. The shared
// precompiled headers of cmake/TolvaneHelpers.cmake hold this header, and every
// target that takes one links tolvane_platform_json.
#pragma once

#include <istream>
#include <string>

#include <nlohmann/json.hpp>

// One document type (`json`, or `ordered_json`, which keeps the keys' order).
#define TOLVANE_JSON_TEMPLATES_OF(prefix, document)                                                     \
  prefix template class nlohmann::detail::serializer<document>;                                         \
  prefix template class nlohmann::detail::lexer<document, nlohmann::detail::iterator_input_adapter<const char*>>; \
  prefix template class nlohmann::detail::parser<document, nlohmann::detail::iterator_input_adapter<const char*>>; \
  prefix template class nlohmann::detail::lexer<                                                        \
      document, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                 \
  prefix template class nlohmann::detail::parser<                                                       \
      document, nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>;                 \
  prefix template class nlohmann::detail::lexer<document, nlohmann::detail::input_stream_adapter>;      \
  prefix template class nlohmann::detail::parser<document, nlohmann::detail::input_stream_adapter>;

#define TOLVANE_JSON_TEMPLATES(prefix)                              \
  prefix template class nlohmann::basic_json<>;                      \
  prefix template class nlohmann::basic_json<nlohmann::ordered_map>; \
  TOLVANE_JSON_TEMPLATES_OF(prefix, nlohmann::json)                  \
  TOLVANE_JSON_TEMPLATES_OF(prefix, nlohmann::ordered_json)

TOLVANE_JSON_TEMPLATES(extern)
