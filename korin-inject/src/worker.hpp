// The injector worker: the one thread that synthesizes keys and touches the clipboard.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "facilities.hpp"
#include "korin/inject/injector.hpp"

namespace korin::inject {

using ReadySender = Sender<WorkerReply<void>>;
using OpenFacilities = std::function<Result<Facilities>()>;

// Opens the facilities, reports on `ready`, then serves commands until StopWorker or until
// every command sender is gone.
void inject_worker_main(Receiver<InjectCommand> commands, ReadySender ready, const OpenFacilities& open);
void inject_worker_main(Receiver<InjectCommand> commands, ReadySender ready);

// Injector::create with another way of opening the facilities.
PipelineResult<std::shared_ptr<Injector>> start_injector(OpenFacilities open);

}  // namespace korin::inject
