// The metrics load-test command. Takes no arguments and reads no
// configuration; see command.h for what it does.
#include "metrics/command.h"

int main() { return orvik::metricscmd::RunCommand(orvik::metricscmd::Settings{}); }
