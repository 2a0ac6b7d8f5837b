/*
 * Marks a root view as showing content and announces it once, in a later loop step, through the
 * default notification centre.
 */
#include "Platform/ScriptHost/ScriptRootView.h"

#include "Platform/Foundation/NotificationCenter.h"

namespace halvo {

void ScriptRootView::childViewDidMount() {
    if (contentAppeared_) return;
    contentAppeared_ = true;
    const void* identity = this;
    loop_.post([identity] { NotificationCenter::defaultCenter().post(kContentDidAppearNotification, identity); });
}

}  // namespace halvo
