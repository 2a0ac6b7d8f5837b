/*
 * Makes a WebKit context that stores website data under a given absolute folder and its cache
 * under that folder's Cache subfolder, after creating both folders and narrowing them to the
 * owner.
 */
#include "Platform/WebKit/PersistentWebContext.h"

#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <system_error>

namespace halvo {

namespace {

bool privateFolder(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return false;
    struct stat info {};
    // lstat does not follow links, so a symbolic link in place of the folder fails S_ISDIR and is
    // refused.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    // What the page keeps is the user's own business.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
    return true;
}

}  // namespace

WebKitWebContext* makePersistentWebContext(const std::filesystem::path& folder) {
    if (folder.empty() || !folder.is_absolute() || !privateFolder(folder) || !privateFolder(folder / "Cache"))
        return nullptr;
    WebKitWebsiteDataManager* data =
        webkit_website_data_manager_new("base-data-directory", folder.c_str(), "base-cache-directory",
                                        (folder / "Cache").c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    // Only the context's reference to the data manager is kept; the one from the _new call is
    // released here.
    g_object_unref(data);
    return context;
}

}  // namespace halvo
