/*
 * Keeps tunnel configurations in one JSON document, on disk or in memory, and answers loads and
 * saves asynchronously on a main loop. Every load and save starts from readDocument, so the file
 * is reread each time. A save either replaces a matched entry or, when the configuration has no
 * identifier, first runs the consent policy and then appends it with a fresh identifier.
 * writeDocument then rewrites the whole document. loadAll may ask the tunnel service for admission
 * before it answers, and sessions are cached per identifier and provider.
 */
#include "Platform/NetworkExtension/TunnelConfigurationStore.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "Platform/Foundation/AtomicFile.h"
#include "Platform/Foundation/ConfigDirectory.h"
#include "Platform/Foundation/OutsideJson.h"
#include "Platform/Foundation/Uuid.h"
#include "Platform/NetworkExtension/ExtensionProcessTunnelService.h"
#include "Platform/NetworkExtension/VpnError.h"

namespace halvo {

namespace {

// Size limit passed to readSmallFileAt when reading the store file.
constexpr std::size_t kMaxStoreBytes = 16 * 1024 * 1024;

std::mutex sharedMutex;
std::shared_ptr<TunnelConfigurationStore> sharedStore;  // GUARDED_BY(sharedMutex)

PlatformError readWriteError(const std::string& what, std::error_code error) {
    return vpnError(VpnErrorCode::configurationReadWriteFailed, what + ": " + error.message());
}

}  // namespace

// A raw new is needed because the constructor is private and make_shared cannot reach it. The
// object must live in a shared_ptr because save relies on weak_from_this.
std::shared_ptr<TunnelConfigurationStore> TunnelConfigurationStore::make(Options options) {
    return std::shared_ptr<TunnelConfigurationStore>(new TunnelConfigurationStore(std::move(options)));
}

TunnelConfigurationStore::TunnelConfigurationStore(Options options) : options_(std::move(options)) {
    // An empty policy supplied by the caller is replaced, so save can call consent without
    // checking it.
    if (!options_.consent) options_.consent = grantingConsentPolicy();
}

// Built lazily under the lock, so concurrent first calls get one store. After
// setSharedForTesting(nullptr), the next call builds a fresh one.
std::shared_ptr<TunnelConfigurationStore> TunnelConfigurationStore::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedStore) {
        Options options;
        // defaultFilePath gives nullopt when no config directory is found, and the shared store
        // then keeps configurations in memory only.
        options.file = defaultFilePath();
        // The application's tunnels run as extension processes shipped in
        // its own bundle.
        options.service = std::make_shared<ExtensionProcessTunnelService>(Bundle::main());
        sharedStore = make(std::move(options));
    }
    return sharedStore;
}

void TunnelConfigurationStore::setSharedForTesting(std::shared_ptr<TunnelConfigurationStore> store) {
    std::lock_guard lock(sharedMutex);
    sharedStore = std::move(store);
}

std::optional<std::filesystem::path> TunnelConfigurationStore::defaultFilePath() {
    auto base = userConfigDirectory();
    if (!base) return std::nullopt;
    return *base / "HalvoVPN" / "TunnelConfigurations.json";
}

Result<nlohmann::json> TunnelConfigurationStore::readDocument() const {
    // Memory mode answers a copy of the document, so store() can edit it before writing it back.
    if (!options_.file) return memoryDocument_;
    const auto empty = nlohmann::json{{"configurations", nlohmann::json::array()}};
    // Our own folder, never followed through a link.
    auto folder = openOwnFolder(options_.file->parent_path(), /*create=*/false);
    if (!folder) {
        // A missing folder or file means nothing has been saved yet, so it reads as an empty list.
        // Any other failure is reported.
        if (folder.error() == std::errc::no_such_file_or_directory) return empty;
        return failure(readWriteError("Could not open the configuration folder", folder.error()));
    }
    auto read = readSmallFileAt(folder->get(), options_.file->filename().string(), kMaxStoreBytes);
    if (!read.bytes) {
        if (read.error == std::errc::no_such_file_or_directory) return empty;
        return failure(readWriteError("Could not read the tunnel configurations", read.error));
    }
    auto parsed = parseOutsideJson(*read.bytes);
    // The default iterator is only a placeholder. The condition below reaches the comparison only
    // after checking that parsed is an object.
    const auto list = parsed && parsed->is_object() ? parsed->find("configurations") : nlohmann::json::iterator();
    // Rejecting a document without a configurations array makes store() fail before writing, so a
    // damaged file is never replaced.
    if (!parsed || !parsed->is_object() || list == parsed->end() || !list->is_array()) {
        return failure(vpnError(VpnErrorCode::configurationReadWriteFailed,
                                "The tunnel configurations are damaged."));
    }
    return std::move(*parsed);
}

Result<void> TunnelConfigurationStore::writeDocument(const nlohmann::json& document) {
    if (!options_.file) {
        memoryDocument_ = document;
        return {};
    }
    std::string text;
    try {
        // With the default error handler, dump throws on invalid UTF-8. That is reported as an
        // invalid configuration before anything touches the disk.
        text = document.dump(2);
    } catch (const nlohmann::json::exception&) {
        return failure(vpnError(VpnErrorCode::configurationInvalid, "The configuration holds text that is not UTF-8."));
    }
    text += '\n';
    // The folder is created only on write, with owner-only permissions. Loads never create it.
    auto folder = openOwnFolder(options_.file->parent_path(), /*create=*/true, 0700);
    if (!folder) return failure(readWriteError("Could not create the configuration folder", folder.error()));
    if (auto error = writeFileAtomicallyAt(folder->get(), options_.file->filename().string(), text, 0600))
        return failure(readWriteError("Could not write the tunnel configurations", error));
    return {};
}

void TunnelConfigurationStore::loadAll(LoadAllCompletion completion) {
    // Starts as an empty list so the loop below can push into it, and is replaced by the error
    // when reading fails.
    Result<std::vector<TunnelConfiguration>> result = std::vector<TunnelConfiguration>{};
    auto document = readDocument();
    if (!document) {
        result = failure(document.error());
    } else {
        // Entries that fromJSON rejects are skipped, so positions in this list can differ from
        // positions in the file.
        for (const auto& entry : (*document)["configurations"]) {
            if (auto configuration = TunnelConfiguration::fromJSON(entry)) result->push_back(std::move(*configuration));
        }
    }
    const bool anyEnabled = result && std::any_of(result->begin(), result->end(),
                                                  [](const TunnelConfiguration& c) { return c.enabled; });
    // No admission check is made when nothing is enabled, the read failed, or there is no service.
    // The answer is still posted, so the completion never runs inside this call.
    if (!anyEnabled || !options_.service) {
        loop().post([completion = std::move(completion), result = std::move(result)]() mutable {
            completion(std::move(result));
        });
        return;
    }
    // An enabled configuration is one the system will run: a tunnel service
    // that refuses this user, or that is not there at all, makes every one of
    // them read as not enabled (the stored flag is kept). One that is there
    // but does not answer now (restarting) leaves them enabled: the
    // permission stays granted, and a start waits for the service or fails
    // with its cause.
    options_.service->checkAdmission(
        loop(), [completion = std::move(completion), result = std::move(result)](TunnelService::Admission admission) mutable {
            // A refusal only clears enabled in the answered copies. Nothing is written here, so
            // the file keeps its stored flags.
            if (!admission.admitted && admission.reason != kTunnelServiceNotAnswering) {
                for (auto& configuration : *result) configuration.enabled = false;
            }
            completion(std::move(result));
        });
}

// Posting defers the completion to a later loop step even when the result is already known.
void TunnelConfigurationStore::answer(SaveCompletion completion, Result<TunnelConfiguration> result) {
    loop().post([completion = std::move(completion), result = std::move(result)]() mutable {
        completion(std::move(result));
    });
}

void TunnelConfigurationStore::save(TunnelConfiguration configuration, SaveCompletion completion) {
    // Checked before consent, so the policy is never asked about a configuration that could not be
    // stored.
    if (!configuration.protocolConfiguration) {
        answer(std::move(completion),
               failure(vpnError(VpnErrorCode::configurationInvalid, "The configuration has no protocol.")));
        return;
    }
    if (configuration.identifier) {
        // store() runs synchronously here; only the completion is deferred.
        answer(std::move(completion), store(std::move(configuration), /*isNew=*/false));
        return;
    }
    // A first save needs the user's consent; the policy may answer later and
    // from any thread, so the answer is brought back to the loop, once.
    auto decided = std::make_shared<std::atomic<bool>>(false);
    // A weak reference lets the store be destroyed while consent is pending. The completion then
    // gets an error instead of reaching a destroyed object.
    auto weakSelf = weak_from_this();
    // The policy may answer from another thread after the loop is gone.
    LoopHandle target = loop().handle();
    // Held in shared state because the consent callback may be copied. The configuration is
    // copied, not moved, because it is also passed to the policy below.
    auto state = std::make_shared<std::pair<TunnelConfiguration, SaveCompletion>>(configuration, std::move(completion));
    options_.consent(configuration, [decided, weakSelf, target, state](bool granted) {
        if (decided->exchange(true)) return;
        target.post([weakSelf, state, granted] {
            auto& [pending, done] = *state;
            auto self = weakSelf.lock();
            // Refusal is checked before the store's lifetime, so a refused save reports
            // cancellation even if the store is gone.
            if (!granted) {
                done(failure(userCancelledError()));
                return;
            }
            if (!self) {
                done(failure(vpnError(VpnErrorCode::connectionFailed, "The configuration store is gone.")));
                return;
            }
            // isNew makes store() assign a fresh identifier and append, without looking for a
            // matching entry.
            done(self->store(std::move(pending), /*isNew=*/true));
        });
    });
}

Result<TunnelConfiguration> TunnelConfigurationStore::store(TunnelConfiguration configuration, bool isNew) {
    auto document = readDocument();
    // A read failure aborts the save, so an unreadable or damaged file is never overwritten.
    if (!document) return failure(document.error());
    // Top-level keys besides the list are someone else's and stay as read.
    auto& entries = (*document)["configurations"];

    if (isNew) {
        configuration.identifier = makeUuidString();
        // toJSON with its default empty base writes only the known fields.
        entries.push_back(configuration.toJSON());
    } else {
        std::vector<std::optional<TunnelConfiguration>> decoded;
        decoded.reserve(entries.size());
        // Decoded in step with entries, keeping nullopt for entries that cannot be addressed, so
        // an index found here points at the same element of entries.
        for (const auto& entry : entries) decoded.push_back(TunnelConfiguration::fromJSON(entry));
        const auto index = findStoredConfiguration(decoded, configuration);
        if (!index) {
            return failure(vpnError(VpnErrorCode::configurationStale, "The configuration is no longer stored."));
        }
        // Passing the old entry as the base keeps its unknown keys. For example, an entry with an
        // extra top-level key still has it after the save.
        entries[*index] = configuration.toJSON(entries[*index]);
    }
    if (auto written = writeDocument(*document); !written) return failure(written.error());
    return configuration;
}

std::shared_ptr<TunnelSession> TunnelConfigurationStore::session(const TunnelConfiguration& configuration) {
    // Returns nullptr without caching, so a later request, after a save or once a service is set,
    // can still make a session.
    if (!configuration.identifier || !configuration.protocolConfiguration) return nullptr;
    const auto& protocol = *configuration.protocolConfiguration;
    if (!protocol.isTunnelProvider() || !protocol.providerBundleIdentifier) return nullptr;
    // Keyed by provider too: a store written by others may repeat an identifier.
    const std::string key = *configuration.identifier + '\n' + *protocol.providerBundleIdentifier;
    if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
    // A cached session is returned even after setService has changed or removed the service.
    if (!options_.service) return nullptr;
    auto made = options_.service->makeSession({*configuration.identifier, *protocol.providerBundleIdentifier});
    // A failed make is not cached, so the next request tries again.
    if (made) sessions_.emplace(key, made);
    return made;
}

}  // namespace halvo
