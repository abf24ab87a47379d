#pragma once

// What the test composition and its drivers share: one output stream of records (one line
// each, written whole to standard output, so that a process that is killed keeps every
// line it wrote) and the behaviours asked for in the environment.

#include <string>

void qelTestRecord(const std::string &line);

// Whether QEL_TEST_COMPOSITION (a comma-separated list of "name" or "name:value") asks for
// the behaviour; its value, when given, goes to *value.
bool qelTestBehaviour(const char *name, long *value = nullptr);
