/*
 * Seals and unseals a small secret in one short conversation with the TPM per call. TpmSealer
 * opens a TpmSession, which connects through the TCTI, starts ESYS on top of it and makes the
 * storage key; under that parent the session then creates or loads the sealed object. Seal returns
 * the object's public part followed by its private part in the TPM's wire encoding, and Unseal
 * reads them back in that order. The session's destructor flushes the handles and closes both
 * contexts, also when opening stopped half-way.
 */
#include "lib/crypto/tpm_seal.h"

#include <openssl/crypto.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstring>
#include <memory>

namespace z7::crypto {
namespace {

base::Error TpmError(std::string_view step, TSS2_RC rc) {
  return base::Error(fmt::format("TPM {} failed ({})", step, Tss2_RC_Decode(rc)));
}

// What ESYS hands out is freed with Esys_Free.
struct EsysFree {
  void operator()(void* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree>;

// The parent of every sealed object: the storage key that the TCG's provisioning guidance
// names (ECC NIST P-256, AES-128-CFB), made from the owner hierarchy's seed. The same
// template makes the same key on the same TPM, so nothing needs to stay in the TPM.
TPM2B_PUBLIC StorageKeyTemplate() {
  // A changed template makes another key, and objects sealed earlier would no longer load under
  // it.
  TPM2B_PUBLIC key{};
  TPMT_PUBLIC& area = key.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  // RESTRICTED together with DECRYPT makes this a storage parent; such a key needs a symmetric
  // algorithm and a null scheme, as set below.
  area.objectAttributes = TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM |
                          TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                          TPMA_OBJECT_NODA;
  area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
  area.parameters.eccDetail.symmetric.keyBits.aes = 128;
  area.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  area.unique.ecc.x.size = 32;
  area.unique.ecc.y.size = 32;
  return key;
}

// A sealed data object: it leaves the TPM only unsealed, and moves to no other parent.
TPM2B_PUBLIC SealedObjectTemplate() {
  TPM2B_PUBLIC object{};
  TPMT_PUBLIC& area = object.publicArea;
  area.type = TPM2_ALG_KEYEDHASH;
  area.nameAlg = TPM2_ALG_SHA256;
  // Neither SIGN nor DECRYPT is set, which with the null scheme makes a KEYEDHASH object plain
  // sealed data. SENSITIVEDATAORIGIN is left out, unlike in the storage key, because the caller
  // supplies the data and not the TPM.
  area.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
  area.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
  return object;
}

// One conversation with the TPM, with the storage key loaded.
class TpmSession {
 public:
  static base::Result<std::unique_ptr<TpmSession>> Open(const std::string& tcti_conf) {
    // The constructor is private, which rules out std::make_unique. An early return below destroys
    // the session, and that releases just what was obtained so far.
    auto session = std::unique_ptr<TpmSession>(new TpmSession());
    if (TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti_conf.c_str(), &session->tcti_); rc != TSS2_RC_SUCCESS) {
      return base::Unexpected(
          base::Error(fmt::format("cannot reach the TPM through '{}' ({})", tcti_conf, Tss2_RC_Decode(rc))));
    }
    if (TSS2_RC rc = Esys_Initialize(&session->esys_, session->tcti_, nullptr); rc != TSS2_RC_SUCCESS) {
      return base::Unexpected(TpmError("initialisation", rc));
    }
    const TPM2B_SENSITIVE_CREATE no_sensitive{};
    const TPM2B_PUBLIC storage = StorageKeyTemplate();
    const TPM2B_DATA no_outside_info{};
    const TPML_PCR_SELECTION no_pcrs{};
    // The password session sends an empty value, as no authorisation is set on the handle, so this
    // succeeds only while the owner hierarchy's password is empty.
    if (TSS2_RC rc = Esys_CreatePrimary(session->esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                        &no_sensitive, &storage, &no_outside_info, &no_pcrs, &session->parent_, nullptr,
                                        nullptr, nullptr, nullptr);
        rc != TSS2_RC_SUCCESS) {
      return base::Unexpected(TpmError("storage key creation", rc));
    }
    return session;
  }

  // The order matters: flushing needs the ESYS context, and ESYS talks through the TCTI context,
  // so that one goes last. A handle is set only once esys_ exists, so no flush meets a null
  // context.
  ~TpmSession() {
    for (ESYS_TR handle : {object_, parent_}) {
      if (handle != ESYS_TR_NONE) (void)Esys_FlushContext(esys_, handle);
    }
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
  }
  TpmSession(const TpmSession&) = delete;
  TpmSession& operator=(const TpmSession&) = delete;

  base::Result<Bytes> Seal(ByteView secret) {
    TPM2B_SENSITIVE_CREATE sensitive{};
    if (secret.size() > sizeof(sensitive.sensitive.data.buffer)) {
      return base::Unexpected(
          base::Error(fmt::format("a secret of {} bytes is too long to seal to the TPM (at most {})", secret.size(),
                                  sizeof(sensitive.sensitive.data.buffer))));
    }
    sensitive.sensitive.data.size = static_cast<UINT16>(secret.size());
    std::memcpy(sensitive.sensitive.data.buffer, secret.data(), secret.size());
    const TPM2B_PUBLIC object = SealedObjectTemplate();
    const TPM2B_DATA no_outside_info{};
    const TPML_PCR_SELECTION no_pcrs{};
    TPM2B_PRIVATE* private_part = nullptr;
    TPM2B_PUBLIC* public_part = nullptr;
    const TSS2_RC rc = Esys_Create(esys_, parent_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &object,
                                   &no_outside_info, &no_pcrs, &private_part, &public_part, nullptr, nullptr, nullptr);
    // Wiped before rc is looked at, so this copy of the secret is cleared on failure as well as on
    // success.
    OPENSSL_cleanse(&sensitive, sizeof(sensitive));
    EsysPtr<TPM2B_PRIVATE> owned_private(private_part);
    EsysPtr<TPM2B_PUBLIC> owned_public(public_part);
    if (rc != TSS2_RC_SUCCESS) return base::Unexpected(TpmError("sealing", rc));

    // The structs hold their buffers at full capacity, so their sizes bound the encoding. `used`
    // is the write offset: the private part lands right after the public one, and resize then cuts
    // the unused rest.
    Bytes sealed(sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE));
    size_t used = 0;
    if (TSS2_RC mu = Tss2_MU_TPM2B_PUBLIC_Marshal(public_part, sealed.data(), sealed.size(), &used);
        mu != TSS2_RC_SUCCESS) {
      return base::Unexpected(TpmError("marshalling", mu));
    }
    if (TSS2_RC mu = Tss2_MU_TPM2B_PRIVATE_Marshal(private_part, sealed.data(), sealed.size(), &used);
        mu != TSS2_RC_SUCCESS) {
      return base::Unexpected(TpmError("marshalling", mu));
    }
    sealed.resize(used);
    return sealed;
  }

  base::Result<Bytes> Unseal(ByteView sealed) {
    TPM2B_PUBLIC public_part{};
    TPM2B_PRIVATE private_part{};
    size_t used = 0;
    // `used` carries the read offset from the first part to the second and must end at the input's
    // size, so truncated input and trailing bytes are both refused before the TPM is asked.
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(sealed.data(), sealed.size(), &used, &public_part) != TSS2_RC_SUCCESS ||
        Tss2_MU_TPM2B_PRIVATE_Unmarshal(sealed.data(), sealed.size(), &used, &private_part) != TSS2_RC_SUCCESS ||
        used != sealed.size()) {
      return base::Unexpected(base::Error(fmt::format("{} bytes are no object sealed to a TPM", sealed.size())));
    }
    // The handle goes into object_ so that the destructor flushes it. A session serves one Unseal:
    // a second would overwrite the handle and leave the first object loaded.
    if (TSS2_RC rc = Esys_Load(esys_, parent_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &private_part,
                               &public_part, &object_);
        rc != TSS2_RC_SUCCESS) {
      return base::Unexpected(TpmError("loading the sealed object (sealed by another TPM?)", rc));
    }
    TPM2B_SENSITIVE_DATA* data = nullptr;
    const TSS2_RC rc = Esys_Unseal(esys_, object_, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &data);
    EsysPtr<TPM2B_SENSITIVE_DATA> owned(data);
    if (rc != TSS2_RC_SUCCESS) return base::Unexpected(TpmError("unsealing", rc));
    Bytes secret(data->buffer, data->buffer + data->size);
    // The whole buffer is wiped while `owned` still holds it, since freeing does not clear memory.
    OPENSSL_cleanse(data->buffer, sizeof(data->buffer));
    return secret;
  }

 private:
  TpmSession() = default;

  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  ESYS_CONTEXT* esys_ = nullptr;
  ESYS_TR parent_ = ESYS_TR_NONE;
  ESYS_TR object_ = ESYS_TR_NONE;
};

}  // namespace

base::Result<Bytes> TpmSealer::Seal(ByteView secret) const {
  auto session = TpmSession::Open(tcti_);
  if (!session) return base::Unexpected(session.error());
  return (*session)->Seal(secret);
}

base::Result<Bytes> TpmSealer::Unseal(ByteView sealed) const {
  auto session = TpmSession::Open(tcti_);
  if (!session) return base::Unexpected(session.error());
  return (*session)->Unseal(sealed);
}

}  // namespace z7::crypto
