#include "app/Execution/sealed_task_key.h"

#include "app/Execution/sealed_format_labels.h"
#include "app/sealed_execution_manifest_contract_error.h"
#include "platform/crypto/aes_gcm.h"
#include "platform/crypto/crypto_error.h"
#include "platform/crypto/hkdf.h"
#include "platform/json/base64.h"

namespace tolvane {
namespace {

using ContractKind = SealedTaskKeyEnvelopeContractError::Kind;
using UnwrapKind = SealedTaskKeyUnwrapperError::Kind;

const char* contractName(ContractKind kind) {
  switch (kind) {
    case ContractKind::invalidShape: return "invalidShape";
    case ContractKind::invalidEnvelope: return "invalidEnvelope";
    case ContractKind::invalidAAD: return "invalidAAD";
  }
  return "invalidEnvelope";
}

}  // namespace

SealedTaskKeyEnvelopeContractError::SealedTaskKeyEnvelopeContractError(Kind kind)
    : std::runtime_error(contractName(kind)), kind_(kind) {}

SealedTaskKeyUnwrapperError::SealedTaskKeyUnwrapperError(Kind kind)
    : std::runtime_error(kind == Kind::invalidEnvelope ? "invalidEnvelope" : "keyExchangeUnavailable"), kind_(kind) {}

crypto::Bytes SealedTaskKeyEnvelope::decodeBase64URL(const std::string& text, std::size_t bytes) {
  if (text.empty()) throw SealedTaskKeyEnvelopeContractError(ContractKind::invalidEnvelope);
  auto decoded = json::base64UrlDecode(text);  // alphabet, no padding, canonical trailing bits
  if (!decoded || decoded->size() != bytes) throw SealedTaskKeyEnvelopeContractError(ContractKind::invalidEnvelope);
  return std::move(*decoded);
}

SealedTaskKeyEnvelope SealedTaskKeyEnvelope::fromJson(const json::Json& object) {
  if (!object.is_object()) throw SealedTaskKeyEnvelopeContractError(ContractKind::invalidShape);
  try {
    json::requireKeySet(object, {"algorithm", "recipient_key_id", "ephemeral_public_key_x963_b64", "hkdf_salt_b64",
                                 "iv_b64", "ciphertext_b64"});
  } catch (const json::JsonError&) {
    throw SealedTaskKeyEnvelopeContractError(ContractKind::invalidShape);
  }
  SealedTaskKeyEnvelope envelope;
  try {
    envelope.algorithm = json::asString(object.at("algorithm"), "algorithm");
    envelope.recipientKeyID = json::asString(object.at("recipient_key_id"), "recipient_key_id");
    envelope.ephemeralPublicKeyX963B64 =
        json::asString(object.at("ephemeral_public_key_x963_b64"), "ephemeral_public_key_x963_b64");
    envelope.hkdfSaltB64 = json::asString(object.at("hkdf_salt_b64"), "hkdf_salt_b64");
    envelope.ivB64 = json::asString(object.at("iv_b64"), "iv_b64");
    envelope.ciphertextB64 = json::asString(object.at("ciphertext_b64"), "ciphertext_b64");
  } catch (const json::JsonError&) {
    throw SealedTaskKeyEnvelopeContractError(ContractKind::invalidEnvelope);
  }
  envelope.validate();
  return envelope;
}

json::Json SealedTaskKeyEnvelope::toJson() const {
  json::Json out = json::Json::object();
  out["algorithm"] = algorithm;
  out["recipient_key_id"] = recipientKeyID;
  out["ephemeral_public_key_x963_b64"] = ephemeralPublicKeyX963B64;
  out["hkdf_salt_b64"] = hkdfSaltB64;
  out["iv_b64"] = ivB64;
  out["ciphertext_b64"] = ciphertextB64;
  return out;
}

void SealedTaskKeyEnvelope::validate() const {
  if (algorithm != kAlgorithm || !isSealedIdentifier(recipientKeyID)) {
    throw SealedTaskKeyEnvelopeContractError(ContractKind::invalidEnvelope);
  }
  const crypto::Bytes ephemeral = decodeBase64URL(ephemeralPublicKeyX963B64, 65);
  try {
    crypto::P256PublicKey::fromX963(ephemeral);  // refuses points off the curve
  } catch (const crypto::CryptoError&) {
    throw SealedTaskKeyEnvelopeContractError(ContractKind::invalidEnvelope);
  }
  decodeBase64URL(hkdfSaltB64, 32);
  decodeBase64URL(ivB64, 12);
  decodeBase64URL(ciphertextB64, 48);
}

crypto::Bytes SealedTaskKeyAADFields::additionalAuthenticatedData() const {
  for (const std::string* field : {&taskID, &workloadID, &executionPolicyVersion, &executorProfileID, &recipientKeyID}) {
    if (!isSealedIdentifier(*field)) throw SealedTaskKeyEnvelopeContractError(ContractKind::invalidAAD);
  }
  if (attempt < 1 || attempt > 1'000'000) throw SealedTaskKeyEnvelopeContractError(ContractKind::invalidAAD);
  std::string text;
  text.append(kSealedTaskKeyAADLabel);
  for (const std::string& field :
       {taskID, std::to_string(attempt), workloadID, executionPolicyVersion, executorProfileID, recipientKeyID}) {
    text.push_back('|');
    text.append(field);
  }
  return crypto::toBytes(text);
}

crypto::Bytes SealedTaskKeyUnwrapper::unwrap(const SealedTaskKeyEnvelope& envelope,
                                             const SealedTaskKeyAADFields& aadFields,
                                             const crypto::P256PrivateKey& recipientPrivateKey) {
  envelope.validate();
  const crypto::Bytes aad = aadFields.additionalAuthenticatedData();
  if (envelope.recipientKeyID != aadFields.recipientKeyID) {
    throw SealedTaskKeyUnwrapperError(UnwrapKind::invalidEnvelope);
  }
  crypto::Bytes shared;
  try {
    const auto ephemeral =
        crypto::P256PublicKey::fromX963(SealedTaskKeyEnvelope::decodeBase64URL(envelope.ephemeralPublicKeyX963B64, 65));
    shared = recipientPrivateKey.sharedSecret(ephemeral);
  } catch (const crypto::CryptoError&) {
    throw SealedTaskKeyUnwrapperError(UnwrapKind::keyExchangeUnavailable);
  }
  if (shared.size() != 32) throw SealedTaskKeyUnwrapperError(UnwrapKind::keyExchangeUnavailable);

  const crypto::Bytes salt = SealedTaskKeyEnvelope::decodeBase64URL(envelope.hkdfSaltB64, 32);
  const crypto::Bytes iv = SealedTaskKeyEnvelope::decodeBase64URL(envelope.ivB64, 12);
  const crypto::Bytes sealed = SealedTaskKeyEnvelope::decodeBase64URL(envelope.ciphertextB64, 48);
  crypto::Bytes key;
  try {
    crypto::Bytes kek = crypto::hkdfSha256(shared, salt, aad, 32);
    std::fill(shared.begin(), shared.end(), 0);
    crypto::AesGcm cipher(kek);
    std::fill(kek.begin(), kek.end(), 0);
    key = cipher.openChunk(iv, sealed, aad);
  } catch (const crypto::CryptoError&) {
    throw SealedTaskKeyUnwrapperError(UnwrapKind::invalidEnvelope);
  }
  if (key.size() != 32) throw SealedTaskKeyUnwrapperError(UnwrapKind::invalidEnvelope);
  return key;
}

}  // namespace tolvane
