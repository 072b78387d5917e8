#include "lib/run.h"

int main() { kelvado::run(); }
