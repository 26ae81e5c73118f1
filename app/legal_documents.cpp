#include "app/legal_documents.h"

#include "app/record_json.h"

namespace tolvane {

using json::Json;

LegalDocumentsResponse::Document LegalDocumentsResponse::Document::fromJson(const Json& o) {
  Document out;
  out.id = json::requireString(o, "id");
  out.label = json::requireString(o, "label");
  out.path = json::requireString(o, "path");
  out.published = json::requireBool(o, "published");
  out.enforced = json::requireBool(o, "enforced");
  out.version = json::optionalString(o, "version");
  out.accepted = json::requireBool(o, "accepted");
  return out;
}

const LegalDocumentsResponse::Document* LegalDocumentsResponse::pendingProviderAgreement() const {
  for (const Document& d : documents) {
    if (d.id != kProviderAgreementId) continue;
    if (d.published && !d.accepted && d.version && !d.version->empty()) return &d;
    return nullptr;
  }
  return nullptr;
}

LegalDocumentsResponse LegalDocumentsResponse::fromJson(const Json& o) {
  json::asObject(o, "");
  return {record_json::requireRecordList(o, "documents", Document::fromJson)};
}

}  // namespace tolvane
