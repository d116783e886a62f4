"""An HTTP/1.1 upstream whose every response is a slow event stream: headers
and a first event at once, then one event a second for HOLD seconds, then the
end of the chunked body. Writes the number of responses streaming now to
STATUS_FILE twice a second (the memory case of bench/compare_proxy_memory.sh).

usage: slow_stream_upstream.py PORT HOLD_SECONDS STATUS_FILE
"""
import asyncio
import os
import resource
import sys

active = 0


async def serve(reader, writer):
    global active
    hold = int(sys.argv[2])
    try:
        while True:
            head = await reader.readuntil(b"\r\n\r\n")
            if not head:
                return
            active += 1
            try:
                writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                             b"Cache-Control: no-cache\r\nTransfer-Encoding: chunked\r\n\r\n")
                for i in range(hold + 1):
                    event = b"data: tick %d\n\n" % i
                    writer.write(b"%x\r\n%s\r\n" % (len(event), event))
                    await writer.drain()
                    if i < hold:
                        await asyncio.sleep(1)
                writer.write(b"0\r\n\r\n")
                await writer.drain()
            finally:
                active -= 1
    except (asyncio.IncompleteReadError, ConnectionError):
        pass
    finally:
        writer.close()


async def report(path):
    while True:
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(active))
        os.replace(tmp, path)
        await asyncio.sleep(0.5)


async def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    server = await asyncio.start_server(serve, "127.0.0.1", int(sys.argv[1]), backlog=8192)
    asyncio.ensure_future(report(sys.argv[3]))
    async with server:
        await server.serve_forever()


asyncio.run(main())
