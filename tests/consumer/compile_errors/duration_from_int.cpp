// expect: orvik::Duration takes a std::chrono::duration
#include <orvik/Field.h>
orvik::Field f() { return orvik::Duration("took", 250); }
