/*
 * Renders the job kind descriptors as Markdown: a heading, a section per entry of kFamilies, then
 * one for the kinds under kNotBuilt. Each section scans kAll again, so kinds keep that array's
 * order within it. A kind whose family is in neither place would be left out without an error. The
 * result depends on the descriptors alone, which lets a test compare it byte for byte with the
 * committed list.
 */
#include "app/Execution/job_kinds_document.h"

#include <sstream>

#include "app/Execution/job_kinds.h"

namespace tolvane::job_kinds {
namespace {

void methodsOf(std::ostringstream& out, const JobKind& kind) {
  out << "- " << kind.name << ", " << kind.summary << ": ";
  bool first = true;
  // Empty selectors are skipped, so the comma follows from what was already printed, not from the
  // position: with plainAlso empty, the sealed selector still comes right after the plain one.
  for (const std::string_view selector : {kind.plain, kind.plainAlso, kind.sealed}) {
    if (selector.empty()) continue;
    out << (first ? "" : ", ") << '`' << selector << '`';
    first = false;
  }
  if (!kind.models.empty()) out << "; models: " << kind.models;
  if (kind.sealedOutputMaximumBytes > 0) out << "; sealed results up to " << kind.sealedOutputMaximumBytes << " bytes";
  out << '\n';
}

}  // namespace

std::string familiesDocument() {
  std::ostringstream out;
  out << "# Job kinds by family\n\n"
         "Written by `job_kinds_document` from app/Execution/job_kinds.h (the test JobKindsDocumentTest fails\n"
         "when this file differs; `build/test/app/Execution/job_kinds_document docs/job-kinds.md` writes it).\n"
         "Each family but `service` is a module, `libtolvane-jobs-<family>.so` beside the compute service,\n"
         "opened with the first job of one of its kinds.\n";
  for (const Family& family : kFamilies) {
    out << "\n## `" << family.name << "`: " << family.loads << "\n\n";
    for (const JobKind* kind : kAll)
      if (kind->family == family.name) methodsOf(out, *kind);
  }
  out << "\n## Not built: their methods answer unsupportedRunner\n\n";
  for (const JobKind* kind : kAll)
    if (kind->family == kNotBuilt) methodsOf(out, *kind);
  return out.str();
}

}  // namespace tolvane::job_kinds
