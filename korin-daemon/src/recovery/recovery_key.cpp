#include "recovery/recovery_key.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <memory>

#include "korin/core/dirs.hpp"
#include "korin/core/text.hpp"
#include "recovery/glib_deadline.hpp"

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

constexpr std::string_view kItemLocked = "item locked";
constexpr std::string_view kKeyringLocked = "keyring locked";
constexpr std::string_view kNoDefaultCollection = "keyring has no default collection";

std::string take_error_text(GError* error) {
  std::string text = error->message ? error->message : "unknown secret service error";
  g_error_free(error);
  return text;
}

using AttributeTable = std::unique_ptr<GHashTable, void (*)(GHashTable*)>;

AttributeTable key_attributes() {
  // The table borrows its texts: they are static.
  AttributeTable table(g_hash_table_new(g_str_hash, g_str_equal), g_hash_table_unref);
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(RECOVERY_KEY_SERVICE.data()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(RECOVERY_KEY_ACCOUNT.data()));
  return table;
}

}  // namespace

SecretBytes::~SecretBytes() {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

struct SecretServiceVault::Session {
  DeadlineLoop loop;
  GObjectPtr<SecretService> service;  // after the loop: released while its context is ours

  explicit Session(std::chrono::milliseconds wait) : loop(wait) {}

  std::unexpected<Error> no_answer() const {
    return fail(
        fmt::format("keyring did not answer within {:g} s", std::chrono::duration<double>(loop.bound()).count()));
  }

  Result<SecretService*> open() {
    if (service) return service.get();
    auto done = loop.await([](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, c, cb, data);
    });
    if (!done) return no_answer();
    GError* error = nullptr;
    service.reset(secret_service_open_finish(done->get(), &error));
    if (error) return fail(take_error_text(error));
    return service.get();
  }
};

SecretServiceVault::SecretServiceVault(std::chrono::milliseconds wait) : s_(std::make_unique<Session>(wait)) {}

SecretServiceVault::~SecretServiceVault() = default;

Result<std::optional<SecretBytes>> SecretServiceVault::lookup() {
  auto service = s_->open();
  if (!service) return std::unexpected(std::move(service.error()));
  // A search, not a lookup: it names locked items too, where a lookup answers "nothing" both
  // for a missing item and for a locked one, and only the first may lead to a new key.
  const auto attributes = key_attributes();
  auto searched = s_->loop.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_service_search(*service, key_schema(), attributes.get(), SECRET_SEARCH_NONE, c, cb, data);
  });
  if (!searched) return s_->no_answer();
  GError* error = nullptr;
  GList* items = secret_service_search_finish(*service, searched->get(), &error);
  const std::unique_ptr<GList, void (*)(GList*)> owned(items, [](GList* l) { g_list_free_full(l, g_object_unref); });
  if (error) return fail(take_error_text(error));
  if (!items) return std::optional<SecretBytes>();
  auto* item = SECRET_ITEM(items->data);
  if (secret_item_get_locked(item)) return fail(std::string(kItemLocked));

  auto loaded = s_->loop.await(
      [&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) { secret_item_load_secret(item, c, cb, data); });
  if (!loaded) return s_->no_answer();
  if (!secret_item_load_secret_finish(item, loaded->get(), &error)) {
    return fail(error ? take_error_text(error) : std::string(kItemLocked));
  }
  // The binary form, so a stored secret that is not UTF-8 is reported rather than taken
  // for a missing item and overwritten.
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return fail(std::string(kItemLocked));
  gsize len = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(secret_value_get(value, &len));
  SecretBytes secret(std::vector<unsigned char>(data, data + len));
  secret_value_unref(value);  // the value's memory is wiped by libsecret
  return std::optional<SecretBytes>(std::move(secret));
}

Status SecretServiceVault::store(std::string_view secret) {
  auto service = s_->open();
  if (!service) return std::unexpected(std::move(service.error()));
  // Into the default collection as it stands: the service would prompt to unlock it, or to
  // create it, and start-up asks the user nothing.
  auto found = s_->loop.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_collection_for_alias(*service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, data);
  });
  if (!found) return s_->no_answer();
  GError* error = nullptr;
  const GObjectPtr<SecretCollection> collection(secret_collection_for_alias_finish(found->get(), &error));
  if (error) return fail(take_error_text(error));
  if (!collection) return fail(std::string(kNoDefaultCollection));
  if (secret_collection_get_locked(collection.get())) return fail(std::string(kKeyringLocked));

  const auto attributes = key_attributes();
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  auto created = s_->loop.await([&](GCancellable* c, GAsyncReadyCallback cb, gpointer data) {
    secret_item_create(collection.get(), key_schema(), attributes.get(), "korin recovery spool key", value,
                       SECRET_ITEM_CREATE_REPLACE, c, cb, data);
  });
  secret_value_unref(value);  // wiped by libsecret
  if (!created) return s_->no_answer();
  const GObjectPtr<SecretItem> item(secret_item_create_finish(created->get(), &error));
  if (error) return fail(take_error_text(error));
  if (!item) return fail("the secret service refused to store the key");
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
