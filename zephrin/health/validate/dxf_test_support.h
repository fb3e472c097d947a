// Test builders: ASCII DXF drawings line by line.
#pragma once

#include <initializer_list>
#include <string_view>

#include "zephrin/health/validate/builders_test_support.h"

namespace zephrin::health::testing {

// One item per line; "\n" or "\r\n" endings.
inline Bytes dxf_lines(std::initializer_list<std::string_view> items, std::string_view eol = "\n") {
  Bytes out;
  for (auto item : items) {
    append(out, item);
    append(out, eol);
  }
  return out;
}
inline Bytes dxf_minimal(std::string_view eol = "\n") {
  return dxf_lines({"  0", "SECTION", "  2", "HEADER",  "  9", "$ACADVER", "  1", "AC1009",
                    "  0", "ENDSEC",  "  0", "SECTION", "  2", "ENTITIES", "  0", "LINE",
                    "  8", "0",       "  0", "ENDSEC",  "  0", "EOF"},
                   eol);
}

}  // namespace zephrin::health::testing
