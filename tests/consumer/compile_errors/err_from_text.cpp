// expect: orvik::Err takes an orvik::Error
#include <orvik/Field.h>
orvik::Field f() { return orvik::Err("error", "disk full"); }
