#include "log.hpp"
int main() { logging::init(); return 0; }
