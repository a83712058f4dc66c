// expect: orvik::Int takes an integer
#include <orvik/Field.h>
orvik::Field f() { return orvik::Int("ratio", 0.5); }
