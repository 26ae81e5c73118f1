// A job family module for the loader's tests: one method whose handler
// claims the process and answers a fixed text; built a second time without
// its entry.
#include "app/Execution/job_kinds.h"
#include "compute-service/JobFamilies/job_family.h"

#ifndef PROBE_WITHOUT_ENTRY
TOLVANE_JOB_FAMILY(tolvane::ComputeService::JobTable{
    {std::string(tolvane::job_kinds::kCPUBench.plain),
     [](const std::shared_ptr<tolvane::ComputeService>& service, tolvane::xpc::Message, tolvane::xpc::ReplyHandle reply) {
       if (!service->claimExecution(false)) return tolvane::ComputeService::answerBusy(reply);
       const std::string text = "served by the probe module";
       tolvane::xpc::Message message;
       message.blobs.emplace_back(text.begin(), text.end());
       service->answer(reply, std::move(message));
     }}})
#else
extern "C" __attribute__((visibility("default"))) int tolvane_probe_without_entry() { return 1; }
#endif
