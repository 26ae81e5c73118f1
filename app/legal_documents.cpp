/*
 * Decodes the legal-documents reply from JSON and finds the provider agreement that still awaits
 * acceptance, by searching the list that decoding filled.
 */
#include "app/legal_documents.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

namespace {
constexpr auto mapDocument = [](auto& io, auto& r) {
  io.required("id", r.id);
  io.required("label", r.label);
  io.required("path", r.path);
  io.required("published", r.published);
  io.required("enforced", r.enforced);
  io.optional("version", r.version);
  io.required("accepted", r.accepted);
};

constexpr auto mapDocuments = [](auto& io, auto& r) { io.required("documents", r.documents); };
}  // namespace

// The returned pointer refers into documents, so it is valid only while that vector is alive and
// unchanged.
const LegalDocumentsResponse::Document* LegalDocumentsResponse::pendingProviderAgreement() const {
  for (const Document& d : documents) {
    if (d.id != kProviderAgreementId) continue;
    if (d.published && !d.accepted && d.version && !d.version->empty()) return &d;
    // The first entry with this id settles the answer; a later duplicate is not looked at, even if
    // it would qualify.
    return nullptr;
  }
  return nullptr;
}

LegalDocumentsResponse::Document LegalDocumentsResponse::Document::fromJson(const Json& o) {
  return record_mapping::decode<Document>(o, mapDocument);
}

LegalDocumentsResponse LegalDocumentsResponse::fromJson(const Json& o) {
  return record_mapping::decode<LegalDocumentsResponse>(o, mapDocuments);
}

}  // namespace tolvane
