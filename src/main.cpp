#include "app/startup.hpp"

int main(int argc, char** argv) { return tk::run(argc, argv); }
