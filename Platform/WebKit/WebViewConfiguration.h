#pragma once

// What a web view is built with: where it keeps website data and which
// native handlers its pages may post messages to.

#include <map>
#include <memory>
#include <string>

#include "Platform/WebKit/ScriptMessage.h"

namespace halvo {

enum class WebsiteDataStore {
    persistent,     // cookies, caches and storage kept on disk between runs
    nonPersistent,  // kept in memory for the view's life only
};

// The message handlers by name. The configuration, and the web view built
// with it, keep the handlers alive: a handler that must not keep its owner
// alive holds that owner weakly.
class UserContentController {
public:
    // A second handler of the same name replaces the first.
    void addScriptMessageHandler(std::shared_ptr<ScriptMessageHandler> handler, std::string name) {
        handlers_[std::move(name)] = std::move(handler);
    }
    void removeScriptMessageHandler(const std::string& name) { handlers_.erase(name); }
    [[nodiscard]] std::shared_ptr<ScriptMessageHandler> handler(const std::string& name) const {
        auto it = handlers_.find(name);
        return it == handlers_.end() ? nullptr : it->second;
    }
    [[nodiscard]] const std::map<std::string, std::shared_ptr<ScriptMessageHandler>>& handlers() const {
        return handlers_;
    }

private:
    std::map<std::string, std::shared_ptr<ScriptMessageHandler>> handlers_;
};

// Web views made with one pool share a web context and with it their web
// process and network process; a view without a pool has all three to
// itself. The web engine keeps its state of the pool in `engineState`.
class WebProcessPool {
public:
    std::shared_ptr<void> engineState;
};

struct WebViewConfiguration {
    WebsiteDataStore websiteDataStore = WebsiteDataStore::persistent;
    UserContentController userContentController;
    std::shared_ptr<WebProcessPool> processPool;
};

}  // namespace halvo
