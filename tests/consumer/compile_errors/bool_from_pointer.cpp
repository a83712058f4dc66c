// expect: orvik::Bool takes a bool
#include <orvik/Field.h>
orvik::Field f(const char* p) { return orvik::Bool("set", p); }
