// The commands the VM provides, by package: one request under the VM's scope.
#pragma once

#include "client/error.h"
#include "client/velkor.h"
#include "runtime/task.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velkor::client {

// The VM's software, through a handle.
class Packages {
 public:
  explicit Packages(const Velkor& vm) : vm_(vm.shared()) {}

  // The commands of each package; of a name reported twice the last list wins.
  runtime::Task<ClientResult<std::map<std::string, std::vector<std::string>>>> provided_commands() const;

 private:
  std::shared_ptr<VelkorInner> vm_;
};

}  // namespace velkor::client
