// expect: the arguments after the message must be fields
#include <orvik/Logger.h>
void f(const orvik::Logger& log) { log.Info("count", 42); }
