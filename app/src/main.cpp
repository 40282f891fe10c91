#include "native/run.h"

// The program takes no arguments; any given are ignored.
int main() { return velmora::native::run(); }
