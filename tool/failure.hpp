// The tool's refusals and errors. Each becomes the one line the tool prints.
#pragma once

#include <stdexcept>

namespace kalvento::tool {

class Failure : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The command line itself is wrong; the message ends with the usage line.
class UsageError : public Failure {
  public:
    using Failure::Failure;
};

} // namespace kalvento::tool
