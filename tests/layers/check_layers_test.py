"""tools/check-layers on small trees made for each case: a tree whose includes keep to the arrows
passes in silence, and one include that runs the wrong way fails, named by file, line, the header
it names and the layers it joins."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                     "check-layers")

# A tree in the shape of the repository whose includes all keep to the arrows, the allowed ones
# that are easy to get wrong among them: caller/ and queues/ include each other, the keypad driver
# takes its code from protocol/, the server's app reaches the HTTP layer through ops, the server's
# store/sqlite is part of store, and every layer of the server reads the library.
CLEAN = {
    "src/protocol/ErrorCodes.h": "",
    "src/platform/Types.h": '#include "protocol/ErrorCodes.h"\n',
    "src/text/MessageText.h": '#include "platform/Types.h"\n',
    "src/siblings/marquee/MediaMsg.h": '#include "platform/Types.h"\n',
    "src/siblings/tessera/Queue.h": '#include "siblings/marquee/MediaMsg.h"\n'
                                    '#include "text/MessageText.h"\n',
    "src/caller/Caller.h": '#include "queues/QueueIndex.h"\n#include "siblings/tessera/Queue.h"\n',
    "src/queues/QueueIndex.h": '#include "platform/Types.h"\n',
    "src/queues/AttachQueuePtr.h": '#include "caller/Caller.h"\n',
    "src/workflow/CallCommands.cpp": '#include "caller/Caller.h"\n#include "queues/QueueIndex.h"\n',
    "src/device/ManagerCaller.h": '#include "platform/Types.h"\n',
    "src/device/ManagerCaller.cpp": '#include "ManagerCaller.h"\n'
                                    '#include "protocol/ErrorCodes.h"\n',
    "src/session/LinkKeeper.h": '#include "caller/Caller.h"\n',
    "src/varnet.h": '#include "session/LinkKeeper.h"\n#include "device/ManagerCaller.h"\n',
    "net/http/HttpServer.h": '#include "platform/Types.h"\n',
    "server/base/Log.h": '#include "platform/Types.h"\n',
    "server/wire/Event.h": '#include "base/Log.h"\n#include "text/MessageText.h"\n',
    "server/auth/Passwords.h": '#include "base/Log.h"\n',
    "server/config/Config.h": '#include "base/Log.h"\n#include "i18n/Language.h"\n',
    "i18n/Language.h": "",
    "i18n/Language.cpp": '#include "Language.h"\n',
    "server/store/Store.h": '#include "config/Config.h"\n',
    "server/store/sqlite/SqliteStore.cpp": '#include "store/Store.h"\n#include "base/Log.h"\n',
    "server/core/ServerCore.h": '#include "wire/Event.h"\n#include "auth/Passwords.h"\n'
                                '#include "store/Store.h"\n#include "protocol/ErrorCodes.h"\n',
    "server/core/commands/Login.cpp": '#include "core/ServerCore.h"\n',
    "server/network/Network.h": '#include "core/ServerCore.h"\n#include "platform/Types.h"\n',
    "server/ops/OpsHttp.h": '#include "http/HttpServer.h"\n#include "network/Network.h"\n',
    "server/app/Serve.h": '#include "ops/OpsHttp.h"\n',
    "server/app/main.cpp": '#include "Serve.h"\n#include "http/HttpServer.h"\n'
                           '#include "base/Log.h"\n',
    "board/Kiosk.cpp": '#include "http/HttpServer.h"\n#include "varnet.h"\n'
                       '#include "i18n/Language.h"\n',
    "demo/Tui.cpp": '#include "varnet.h"\n#include "platform/Types.h"\n'
                    '#include "i18n/Language.h"\n',
    "sim/Simulation.h": '#include "varnet.h"\n#include "protocol/ErrorCodes.h"\n',
    "sim/Simulation.cpp": '#include "Simulation.h"\n',
}

# One file added to the clean tree, its include on line 2, and what the check must say of it.
WRONG_WAY = [
    ("src/device/Keys.cpp", '#include "caller/Caller.h"', "src/device -> src/caller"),
    ("src/platform/Bad.cpp", '#include "text/MessageText.h"', "src/platform -> src/text"),
    ("src/siblings/marquee/Bad.cpp", '#include "siblings/tessera/Queue.h"',
     "src/siblings/marquee -> src/siblings/tessera"),
    ("src/caller/Bad.cpp", '#include "session/LinkKeeper.h"', "src/caller -> src/session"),
    ("src/caller/Web.cpp", '#include "http/HttpServer.h"', "src/caller -> net/http"),
    ("src/queues/Bad.cpp", '#include "device/ManagerCaller.h"', "src/queues -> src/device"),
    ("net/http/Bad.cpp", '#include "caller/Caller.h"', "net/http -> src/caller"),
    ("server/core/Bad.cpp", '#include "network/Network.h"', "server/core -> server/network"),
    ("server/core/commands/Bad.cpp", '#include "ops/OpsHttp.h"', "server/core -> server/ops"),
    ("server/core/Bad.cpp", '#include "app/Serve.h"', "server/core -> server/app"),
    ("server/store/sqlite/Bad.cpp", '#include "core/ServerCore.h"',
     "server/store -> server/core"),
    ("server/config/Bad.cpp", '#include "store/Store.h"', "server/config -> server/store"),
    ("server/wire/Bad.cpp", '#include "auth/Passwords.h"', "server/wire -> server/auth"),
    ("server/base/Bad.cpp", '#include "config/Config.h"', "server/base -> server/config"),
    ("server/network/Bad.cpp", '#include "http/HttpServer.h"', "server/network -> net/http"),
    ("sim/Bad.cpp", '#include "core/ServerCore.h"', "sim -> server/core"),
    ("board/Bad.cpp", '#include "store/Store.h"', "board -> server/store"),
    ("demo/Bad.cpp", '#include "Simulation.h"', "demo -> sim"),
    ("i18n/Bad.cpp", '#include "config/Config.h"', "i18n -> server/config"),
    ("i18n/Web.cpp", '#include "http/HttpServer.h"', "i18n -> net/http"),
    ("server/base/Words.cpp", '#include "i18n/Language.h"', "server/base -> i18n"),
    ("src/text/Wide.cpp", '#include "i18n/Language.h"', "src/text -> i18n"),
    ("src/caller/Lost.cpp", '#include "caller/Missing.h"', "names no file"),
]


def run_check(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as out:
                out.write(text)
        done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout.splitlines()


class CheckLayersTest(unittest.TestCase):
    def test_a_tree_that_keeps_to_the_arrows_passes_in_silence(self):
        self.assertEqual(run_check(CLEAN), (0, []))

    def test_an_include_against_the_arrows_fails_naming_file_line_header_and_layers(self):
        for path, include, rule in WRONG_WAY:
            with self.subTest(path=path):
                tree = dict(CLEAN)
                tree[path] = "// a file of its layer\n" + include + "\n"
                code, lines = run_check(tree)
                self.assertEqual(code, 1)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(f"{path}:2: {include}"), lines[0])
                self.assertIn(rule, lines[0])

    def test_a_source_file_outside_every_layer_fails(self):
        for path in ["server/Loose.cpp", "src/newfolder/Thing.h", "net/Other.h"]:
            with self.subTest(path=path):
                tree = dict(CLEAN)
                tree[path] = '#include "platform/Types.h"\n'
                self.assertEqual(run_check(tree),
                                 (1, [f"{path}: lies in no layer of tools/check-layers"]))

    def test_an_include_of_a_header_outside_every_layer_fails(self):
        tree = dict(CLEAN)
        tree["server/Loose.h"] = ""
        tree["sim/Bad.cpp"] = '#include "Loose.h"\n'
        code, lines = run_check(tree)
        self.assertEqual(code, 1)
        self.assertIn('sim/Bad.cpp:1: #include "Loose.h" (server/Loose.h): server/Loose.h lies in '
                      'no layer', lines)


if __name__ == "__main__":
    unittest.main()
