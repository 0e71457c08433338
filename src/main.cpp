#include "zelkctl/run.hpp"

int main(int argc, char** argv) { return zelkctl::run(argc, argv); }
