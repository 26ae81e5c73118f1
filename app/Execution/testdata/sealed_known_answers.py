#!/usr/bin/python3
"""Known-answer vectors of the sealed formats, made by a second, independent
implementation (Python, Debian's python3-cryptography) from the format
descriptions alone: the task-key envelope and its AAD, the chunked artifact
with its final-chunk mark, and the signed input of a sealed execution
manifest. Every key and every "random" value is fixed, so the output is the
same on every run.

    sealed_known_answers.py            writes sealed_known_answers.json beside it
    sealed_known_answers.py --check    exits 1 when the committed file differs
"""
import base64
import hashlib
import json
import os
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, ed25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from cryptography.exceptions import InvalidTag

# The fixed texts both sides of the sealed formats share.
AAD_LABEL = "tolvane-sealed-task-key-1"
CONTEXT_LABEL = "tolvane-sealed-art-v1"
INPUT_WORD = "inputs"
FINAL_MARK = "final"
DOMAIN_SEALED_EXECUTION = b"\x03sealed-execution\x00"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def fixed(label, count):
    """Deterministic stand-in for random bytes."""
    out = b""
    counter = 0
    while len(out) < count:
        out += hashlib.sha256(f"{label}/{counter}".encode()).digest()
        counter += 1
    return out[:count]


def task_key_aad(task_id, attempt, workload, policy, profile, recipient):
    return "|".join([AAD_LABEL, task_id, str(attempt), workload, policy, profile, recipient]).encode()


def seal_task_key(executor_public, dek, aad, ephemeral_scalar, salt, iv):
    ephemeral = ec.derive_private_key(ephemeral_scalar, ec.SECP256R1())
    shared = ephemeral.exchange(ec.ECDH(), executor_public)
    kek = HKDF(algorithm=hashes.SHA256(), length=32, salt=salt, info=aad).derive(shared)
    sealed = AESGCM(kek).encrypt(iv, dek, aad)
    return {
        "algorithm": "p256-ecdh-hkdf-sha256-aes-256-gcm-v1",
        "ciphertext_b64": b64url(sealed),
        "ephemeral_public_key_x963_b64": b64url(
            ephemeral.public_key().public_bytes(Encoding.X962, PublicFormat.UncompressedPoint)),
        "hkdf_salt_b64": b64url(salt),
        "iv_b64": b64url(iv),
    }


def artifact_context(task_id, role, attempt):
    last = INPUT_WORD if role == "input" else str(attempt)
    return "|".join([CONTEXT_LABEL, task_id, role, last])


def chunk_aad(context, index, last):
    text = f"{context}|{index}"
    if last:
        text += "|" + FINAL_MARK
    return text.encode()


def encrypt_artifact(plaintext, dek, task_id, role, attempt, artifact_id, nonce_prefix, chunk_bytes):
    context = artifact_context(task_id, role, attempt)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=artifact_id, info=context.encode()).derive(dek)
    pieces = [plaintext[i:i + chunk_bytes] for i in range(0, len(plaintext), chunk_bytes)] or [b""]
    out = b""
    for index, piece in enumerate(pieces):
        nonce = nonce_prefix + index.to_bytes(4, "big")
        out += AESGCM(key).encrypt(nonce, piece, chunk_aad(context, index, index == len(pieces) - 1))
    return out, key, context


def descriptor(ciphertext, artifact_id, nonce_prefix, chunk_bytes):
    return {
        "algorithm": "aes-256-gcm-chunked-v1",
        "artifact_id_b64": b64url(artifact_id),
        "chunk_bytes": chunk_bytes,
        "ciphertext_bytes": len(ciphertext),
        "ciphertext_sha256": hashlib.sha256(ciphertext).hexdigest(),
        "nonce_prefix_b64": b64url(nonce_prefix),
    }


def canonical(value):
    # The vectors hold only ASCII strings, integers and null, where canonical
    # JSON is sorted keys without spaces.
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=True)


def build():
    executor_scalar = int.from_bytes(fixed("executor-key", 32), "big") % (2**255)
    executor = ec.derive_private_key(executor_scalar, ec.SECP256R1())
    dek = fixed("task-dek", 32)
    task_id, attempt, workload = "kat-task-1", 3, "cpu_bench"
    policy, profile, recipient = "marketplace-execution-policy-v25", "xpc_compute_service_p256_v1", "executor-key-1"
    aad = task_key_aad(task_id, attempt, workload, policy, profile, recipient)
    envelope = seal_task_key(executor.public_key(), dek, aad,
                             int.from_bytes(fixed("ephemeral", 32), "big") % (2**255),
                             fixed("salt", 32), fixed("iv", 12))
    envelope["recipient_key_id"] = recipient

    artifacts = []

    def add(name, plaintext, role, attempt_or_none, chunk_bytes):
        artifact_id, nonce_prefix = fixed(name + "/id", 16), fixed(name + "/nonce", 8)
        ciphertext, _, context = encrypt_artifact(plaintext, dek, task_id, role, attempt_or_none, artifact_id,
                                                  nonce_prefix, chunk_bytes)
        artifacts.append({
            "name": name, "task_id": task_id, "role": role, "attempt": attempt_or_none,
            "context": context, "plaintext_hex": plaintext.hex(), "ciphertext_hex": ciphertext.hex(),
            "descriptor": descriptor(ciphertext, artifact_id, nonce_prefix, chunk_bytes),
        })
        return artifacts[-1], ciphertext

    inline_input, _ = add("inline-input", b'{"payload":{}}', "input", None, 65536)
    add("empty-output", b"", "output", attempt, 4096)
    plaintext = bytes(i % 251 for i in range(2 * 4096 + 5))
    three, ciphertext = add("three-chunk-output", plaintext, "output", attempt, 4096)

    # The first two chunks of the three-chunk artifact, described as a whole
    # artifact: the last one present was not sealed as final, so it must not open.
    truncated = ciphertext[:2 * (4096 + 16)]
    artifact_id = fixed("three-chunk-output/id", 16)
    context = artifact_context(task_id, "output", attempt)
    key = HKDF(algorithm=hashes.SHA256(), length=32, salt=artifact_id, info=context.encode()).derive(dek)
    try:
        AESGCM(key).decrypt(fixed("three-chunk-output/nonce", 8) + (1).to_bytes(4, "big"),
                            truncated[4096 + 16:], chunk_aad(context, 1, True))
        raise SystemExit("a truncated artifact opened")
    except InvalidTag:
        pass
    truncated_vector = dict(three)
    truncated_vector.update({
        "name": "truncated-output", "ciphertext_hex": truncated.hex(),
        "descriptor": descriptor(truncated, artifact_id, fixed("three-chunk-output/nonce", 8), 4096),
    })
    del truncated_vector["plaintext_hex"]

    issued_at = 1_781_000_000_000
    manifest = {
        "attempt": attempt,
        "execution_mode": "sealed_marketplace",
        "execution_policy_version": policy,
        "executor_profile_id": profile,
        "expires_at": issued_at + 600_000,
        "input": inline_input["descriptor"],
        "issued_at": issued_at,
        "model_id": None,  # in the exact key set; null for a workload without a model
        "network_policy": "none",
        "output": {"algorithm": "aes-256-gcm-chunked-v1", "chunk_bytes": 4096, "max_ciphertext_bytes": 4112},
        "required_transport": "memory_messages",
        "task_id": task_id,
        "task_key": envelope,
        "version": "tv-sealed-execution-v4",
        "workload_id": workload,
    }
    signer = ed25519.Ed25519PrivateKey.from_private_bytes(fixed("router-key", 32))
    nonce = "kat-nonce-" + fixed("envelope-nonce", 8).hex()
    signed_at = issued_at
    message = DOMAIN_SEALED_EXECUTION + canonical(
        {"nonce": nonce, "payload": manifest, "signed_at": signed_at, "type": "sealed-execution"}).encode()
    signature = signer.sign(message)
    signed_envelope = {
        "payload": manifest,
        "sig": {"alg": "Ed25519", "kid": "kat-router-1", "nonce": nonce, "signed_at": signed_at,
                "value": base64.b64encode(signature).decode()},
        "type": "sealed-execution",
    }
    return {
        "note": "generated by sealed_known_answers.py; do not edit",
        "executor_private_key_hex": executor_scalar.to_bytes(32, "big").hex(),
        "task_key": {
            "aad_fields": {"task_id": task_id, "attempt": attempt, "workload_id": workload,
                           "execution_policy_version": policy, "executor_profile_id": profile,
                           "recipient_key_id": recipient},
            "aad_hex": aad.hex(),
            "dek_hex": dek.hex(),
            "envelope": envelope,
        },
        "artifacts": artifacts,
        "truncated_artifact": truncated_vector,
        "manifest": {
            "router_kid": "kat-router-1",
            "router_public_key_hex": signer.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw).hex(),
            "signed_message_hex": message.hex(),
            "now_ms": issued_at + 1000,
            "serialized_envelope": canonical(signed_envelope),
        },
    }


def main():
    target = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sealed_known_answers.json")
    text = json.dumps(build(), indent=1, sort_keys=True) + "\n"
    if "--check" in sys.argv:
        with open(target) as committed:
            if committed.read() != text:
                print("sealed_known_answers.json differs from what the script makes", file=sys.stderr)
                return 1
        return 0
    with open(target, "w") as out:
        out.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
