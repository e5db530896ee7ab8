#include "recovery/recovery_key.hpp"

#include <libsecret/secret.h>
#include <sodium.h>

#include <memory>

#include "korin/core/dirs.hpp"
#include "korin/core/text.hpp"

namespace korin::daemon {

namespace {

const SecretSchema* key_schema() {
  // Items are matched by attributes alone, so one stored by other tools under the same
  // service and account is found as well.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.halvane.korin.RecoveryKey";
    s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

constexpr std::string_view kLocked = "item locked";

std::string take_error_text(GError* error) {
  std::string text = error->message ? error->message : "unknown secret service error";
  g_error_free(error);
  return text;
}

}  // namespace

SecretBytes::~SecretBytes() {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

Result<std::optional<SecretBytes>> SecretServiceVault::lookup() {
  GError* error = nullptr;
  const std::string service(RECOVERY_KEY_SERVICE), account(RECOVERY_KEY_ACCOUNT);
  // A search, not a lookup: a lookup answers "nothing" both for a missing item and for one
  // that stays locked, and only the first may lead to a new key.
  GList* items = secret_password_search_sync(key_schema(), SECRET_SEARCH_UNLOCK, nullptr, &error, "service",
                                             service.c_str(), "account", account.c_str(), nullptr);
  const std::unique_ptr<GList, void (*)(GList*)> owned(items, [](GList* l) { g_list_free_full(l, g_object_unref); });
  if (error) return fail(take_error_text(error));
  if (!items) return std::optional<SecretBytes>();
  auto* item = static_cast<SecretRetrievable*>(items->data);
  if (SECRET_IS_ITEM(item) && secret_item_get_locked(SECRET_ITEM(item))) return fail(std::string(kLocked));
  // The binary form, so a stored secret that is not UTF-8 is reported rather than taken
  // for a missing item and overwritten.
  SecretValue* value = secret_retrievable_retrieve_secret_sync(item, nullptr, &error);
  if (error) {
    if (value) secret_value_unref(value);
    return fail(take_error_text(error));
  }
  if (!value) return fail(std::string(kLocked));
  gsize len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(secret_value_get(value, &len));
  SecretBytes secret(std::vector<unsigned char>(data, data + len));
  secret_value_unref(value);  // the value's memory is wiped by libsecret
  return std::optional<SecretBytes>(std::move(secret));
}

Status SecretServiceVault::store(std::string_view secret) {
  GError* error = nullptr;
  const std::string service(RECOVERY_KEY_SERVICE), account(RECOVERY_KEY_ACCOUNT);
  std::string text(secret);
  const gboolean ok =
      secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "korin recovery spool key", text.c_str(),
                                 nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
  sodium_memzero(text.data(), text.size());
  if (error) return fail(take_error_text(error));
  if (!ok) return fail("the secret service refused to store the key");
  return {};
}

RecoveryResult<SharedRecoveryKey> parse_stored_key(std::span<const unsigned char> secret) {
  auto key = std::make_shared<RecoveryKey>();
  if (secret.size() != key->bytes.size() * 2)
    return recovery_failure(RecoveryError::vault("stored recovery key has invalid length"));
  // Constant time over the digits: how long a key takes to read says nothing of the key.
  const auto* text = reinterpret_cast<const char*>(secret.data());
  const char* end = nullptr;
  std::size_t decoded = 0;
  if (sodium_hex2bin(key->bytes.data(), key->bytes.size(), text, secret.size(), nullptr, &decoded, &end) == 0 &&
      decoded == key->bytes.size()) {
    return SharedRecoveryKey(std::move(key));
  }
  // The pair holding the first character that is not a digit says which error it is.
  const std::size_t pair = static_cast<std::size_t>(end - text) / 2 * 2;
  if (!is_valid_utf8(std::string_view(text + pair, 2)))
    return recovery_failure(RecoveryError::vault("stored key is not UTF-8"));
  return recovery_failure(RecoveryError::vault("stored key is not hexadecimal"));
}

RecoveryResult<RecoveryStore> load_recovery_store(KeyVault& vault,
                                                  const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return recovery_failure(RecoveryError::directory_unavailable());
  RecoveryStore store{*data_dir / "korin" / "recovery", nullptr};

  auto found = vault.lookup();
  if (!found) return recovery_failure(RecoveryError::vault(found.error().text()));
  if (*found) {
    auto key = parse_stored_key((*found)->bytes);
    if (!key) return std::unexpected(std::move(key.error()));
    store.key = std::move(*key);
  } else {
    auto key = std::make_shared<RecoveryKey>();
    random_bytes(key->bytes);
    std::string hex = hex_encode(key->bytes);
    auto stored = vault.store(hex);
    sodium_memzero(hex.data(), hex.size());
    if (!stored) return recovery_failure(RecoveryError::vault(stored.error().text()));
    store.key = std::move(key);
  }

  if (auto ok = prepare_recovery_directory(store.directory); !ok) return std::unexpected(std::move(ok.error()));
  return store;
}

RecoveryResult<RecoveryStore> load_recovery_store() {
  SecretServiceVault vault;
  return load_recovery_store(vault, data_dir());
}

}  // namespace korin::daemon
