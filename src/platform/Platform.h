// Everything of the platform layer in one include.
#pragma once

#include "platform/AsyncSocket.h"
#include "platform/CString.h"
#include "platform/CodePage.h"
#include "platform/EventLoop.h"
#include "platform/File.h"
#include "platform/ListCtrl.h"
#include "platform/PtrList.h"
#include "platform/Rect.h"
#include "platform/StringArray.h"
#include "platform/Thread.h"
#include "platform/Time.h"
#include "platform/Types.h"
#include "platform/Wnd.h"
