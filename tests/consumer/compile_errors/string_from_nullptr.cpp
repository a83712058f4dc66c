// expect: orvik::String takes text
#include <orvik/Field.h>
orvik::Field f() { return orvik::String("s", nullptr); }
