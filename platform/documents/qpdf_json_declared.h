// Forced into the documents' fuzz objects only: clang 14 cannot instantiate
// qpdf's JSON class (a vector of the class inside its own nested type's
// defaulted destructor) against libstdc++ 12 in C++20. The inspection never
// uses qpdf's JSON, so those units see it declared, not defined.
#pragma once
class JSON;
#define JSON_HH
