// expect: orvik::Logger::With takes fields
#include <orvik/Logger.h>
orvik::Logger f(const orvik::Logger& log) { return log.With("key", "value"); }
