// Random version-4 UUID text: 36 lower-case characters, groups 8-4-4-4-12.
#pragma once

#include <string>

namespace torvan::pkg::uuid {

std::string New();

}  // namespace torvan::pkg::uuid
