// expect: orvik::Array takes a range
#include <orvik/Field.h>
#include <string>
orvik::Field f(const std::string& s) { return orvik::Array("chars", s); }
