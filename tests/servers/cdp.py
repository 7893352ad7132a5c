"""Reads what a page worked out, through the DevTools protocol of a
browser started with --remote-debugging-port=0 and PROFILE as its
--user-data-dir: opens URL in a new tab and prints the string that the
page's window.result, a promise, resolves to; fails after 60 s.

    cdp.py PROFILE URL
"""
import asyncio
import json
import os
import sys

import websockets


async def main(profile, url):
    port_file = os.path.join(profile, "DevToolsActivePort")
    for _ in range(300):
        if os.path.exists(port_file) and len(open(port_file).read().split("\n")) >= 2:
            break
        await asyncio.sleep(0.1)
    port, path = open(port_file).read().split("\n")[:2]
    async with websockets.connect("ws://127.0.0.1:%s%s" % (port, path), max_size=None) as ws:
        calls = 0

        async def call(method, params, session=None):
            nonlocal calls
            calls += 1
            message = {"id": calls, "method": method, "params": params}
            if session:
                message["sessionId"] = session
            await ws.send(json.dumps(message))
            while True:
                answer = json.loads(await ws.recv())
                if answer.get("id") == calls:
                    if "error" in answer:
                        raise SystemExit("%s: %s" % (method, answer["error"]))
                    return answer["result"]

        target = (await call("Target.createTarget", {"url": url}))["targetId"]
        session = (await call("Target.attachToTarget", {"targetId": target, "flatten": True}))["sessionId"]
        # The page's script may not have run yet.
        wait = ("new Promise(r => { const t = () => window.result ? window.result.then(r) :"
                " setTimeout(t, 50); t(); })")
        got = await call("Runtime.evaluate", {"expression": wait, "awaitPromise": True,
                                              "returnByValue": True}, session)
        sys.stdout.write(got["result"]["value"])


asyncio.run(asyncio.wait_for(main(sys.argv[1], sys.argv[2]), 60))
