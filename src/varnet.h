// Varnet: the client core of a queue-calling system. Everything a host needs in one include.
#pragma once

#include "platform/Platform.h"
#include "text/FieldIndex.h"
#include "text/MessageText.h"

#include "siblings/ferrule/StrSocket.h"
#include "siblings/marquee/ColorString.h"
#include "siblings/marquee/MediaMsg.h"
#include "siblings/marquee/MediaShow.h"
#include "siblings/marquee/MediaTextShow.h"
#include "siblings/tessera/Blackcoat.h"
#include "siblings/tessera/OperateWnd.h"
#include "siblings/tessera/QClient.h"
#include "siblings/tessera/Queue.h"

#include "caller/Caller.h"
#include "caller/CallerSocket.h"
#include "caller/Notifications.h"
#include "device/ManagerCaller.h"
#include "evaluation/ScoreObj.h"
#include "queues/AttachQueuePtr.h"
#include "session/Backoff.h"
#include "session/KeeperTimers.h"
#include "session/LinkKeeper.h"
