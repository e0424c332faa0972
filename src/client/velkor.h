// `Velkor`: the client handle of one VM.
//
// The VM client core gives it its state and operations (files, processes, shells, sessions, cron);
// the action layer receives the handle of the actor's VM with every call and its handlers clone it
// for the tasks that outlive a call. Until that core is built an actor runs without a VM, and the
// handle it passes is empty.
#pragma once

namespace velkor::client {

class Velkor {};

}  // namespace velkor::client
