/*
 * Hands the command line to runProgram and exits with its result.
 */
#include "app.hpp"

int main(int argc, char** argv) {
    return kalvento::runProgram(argc, argv);
}
