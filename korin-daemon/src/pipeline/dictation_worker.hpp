// The dictation worker: the one controller of recording. It turns presses, releases and
// auto-stops into recording sessions and hands each finished one to a run that a settle
// task awaits on the runtime.
#pragma once

#include "pipeline/worker_setup.hpp"

namespace korin::daemon {

// The body of thread korin-pipeline; returns when either channel has lost all its senders.
void dictation_worker_main(DictationWorkerSetup setup);

}  // namespace korin::daemon
