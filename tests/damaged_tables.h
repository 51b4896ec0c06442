// Damaged tables, each with the lines a tool prints for it after its open
// line: one catalogue for the loader's own tests and the tools' end to end.

#ifndef TESTS_DAMAGED_TABLES_H_
#define TESTS_DAMAGED_TABLES_H_

#include <string>
#include <vector>

#include "tests/dat_builder.h"

// Three entries of 4, 2 and 6 bytes, whole.
extern const std::vector<TestEntry> kThree;

struct Damage {
  const char* what;
  std::string (*damage)();
  const char* lines;  // after the open line
};

// Each damage of the table that a tool refuses, with its first fault.
const std::vector<Damage>& DamagedTables();

#endif  // TESTS_DAMAGED_TABLES_H_
