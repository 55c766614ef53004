#!/usr/bin/python3
"""A MongoDB-protocol server for the integration tests (test-only).

No mongod is packaged for this system, so the tests talk to this stand-in:
MockupDB reads and writes the wire protocol (OP_QUERY for the first
handshake, OP_MSG after it) and mongomock keeps the data and runs the
queries, so filters, updates and aggregation stages behave like a server's.
Text "_id" values stay text; only documents without "_id" get an object id.

It answers what libmongoc 1.23 sends for the record operations: the
handshake (hello / isMaster), ping, buildInfo, find, aggregate, count,
insert, update (upsert, multi, replacement), delete, getMore, killCursors,
endSessions, and listing, creating and dropping for test clean-up. Like a
server, hello names the connection it came on ("connectionId", counted from
1), so tests can tell a kept connection from a new one, and the process
("topologyVersion.processId", new at each start). For the tests of
server monitoring, the admin command {"standInHellos": 1, "appName": A}
answers {"n": N}: the hello / isMaster commands received so far on the
connections whose handshake named the application A (all connections
without "appName"); {"standInEndSessions": 1, "appName": A} answers the
same of the endSessions commands. With --sessions, hello announces
logicalSessionTimeoutMinutes, so that clients keep server sessions and
end them with endSessions when they close (as against a real server);
without it, clients use no sessions. Every other command, and every
failure inside one, gets an error reply: a request never ends the server.

Run with Debian's interpreter (/usr/bin/python3), which has
python3-mongomock, python3-mockupdb and python3-pymongo:
    /usr/bin/python3 mongo_stand_in.py --port 27117 [--pidfile FILE] [--sessions]
It listens on 127.0.0.1 only and serves until SIGTERM or SIGINT.
"""

import argparse
import collections
import datetime
import itertools
import os
import signal
import sys
import threading
import traceback
import weakref

import bson
import mockupdb
import mongomock
import pymongo.errors

# Wire versions 6 (MongoDB 3.6, OP_MSG) to 8 (4.2): libmongoc 1.23 accepts
# them, and 8 keeps it away from features this stand-in lacks (streaming
# heartbeats; sessions, unless --sessions announces logicalSessionTimeoutMinutes).
MIN_WIRE_VERSION = 0
MAX_WIRE_VERSION = 8
SERVER_VERSION = "4.2.0"
# What a server announces by default.
LOGICAL_SESSION_TIMEOUT_MINUTES = 30

# Server error codes that drivers know.
CODE_COMMAND_NOT_FOUND = 59
CODE_BAD_VALUE = 2
CODE_DUPLICATE_KEY = 11000
CODE_INTERNAL = 1


class CommandError(Exception):
    def __init__(self, code, message):
        super().__init__(message)
        self.code = code


def _strip(doc, *keys):
    return {k: v for k, v in doc.items() if k not in keys}


class StandIn:
    def __init__(self, sessions=False):
        self.sessions = sessions
        self.client = mongomock.MongoClient()
        self.started = datetime.datetime.utcnow()
        self.process_id = bson.ObjectId()
        # (connection id, application name) by socket: MockupDB serves each
        # connection on a thread of its own.
        self._connections = weakref.WeakKeyDictionary()
        self._next_connection_id = itertools.count(1)
        self._connection_lock = threading.Lock()
        # Commands counted by (name, application name), "" for no application.
        self._counted = collections.Counter()
        self.handlers = {
            "hello": self.hello,
            "ismaster": self.hello,
            "ping": self.ok,
            "buildinfo": self.build_info,
            "getlasterror": self.ok,
            "endsessions": self.ok,  # counted by handle
            "killcursors": self.kill_cursors,
            "getmore": self.get_more,
            "find": self.find,
            "aggregate": self.aggregate,
            "count": self.count,
            "insert": self.insert,
            "update": self.update,
            "delete": self.delete,
            "listdatabases": self.list_databases,
            "listcollections": self.list_collections,
            "create": self.create,
            "drop": self.drop,
            "dropdatabase": self.drop_database,
            "standinhellos": self.stand_in_hellos,
            "standinendsessions": self.stand_in_end_sessions,
        }

    # One request ------------------------------------------------------------

    def handle(self, request):
        """Answers one request; returns True (MockupDB's "handled")."""
        try:
            if not request.is_command:
                raise CommandError(CODE_COMMAND_NOT_FOUND, "legacy opcodes are not supported")
            doc = request.doc
            name = request.command_name or ""
            handler = self.handlers.get(name.lower())
            if handler is None:
                raise CommandError(CODE_COMMAND_NOT_FOUND, "no such command: '%s'" % name)
            db = request.namespace or "admin"
            if db.endswith(".$cmd"):  # OP_QUERY commands name "db.$cmd"
                db = db[: -len(".$cmd")]
            if handler == self.hello:
                reply = self.hello(db, doc, self._connection_id(request, "hello"))
            else:
                if name.lower() == "endsessions":
                    self._connection_id(request, "endsessions")
                reply = handler(db, doc)
        except CommandError as e:
            return self._reply_error(request, e.code, str(e))
        except (NotImplementedError, pymongo.errors.PyMongoError) as e:
            # What a server refuses (an unknown stage, a bad operator): the
            # client's error, not ours, so no trace.
            return self._reply_error(request, getattr(e, "code", None) or CODE_BAD_VALUE, str(e))
        except Exception as e:  # noqa: BLE001 - any failure is the client's error reply
            traceback.print_exc(file=sys.stderr)
            return self._reply_error(request, CODE_INTERNAL, "%s: %s" % (type(e).__name__, e))
        return self._reply(request, reply)

    def _connection_id(self, request, counted):
        """The id of the request's connection, counting the request under `counted`."""
        sock = request._client  # MockupDB keeps the connection's socket only here
        with self._connection_lock:
            if sock not in self._connections:
                # Only the handshake, the connection's first hello, names the application.
                app = ((request.doc.get("client") or {}).get("application") or {}).get("name") or ""
                self._connections[sock] = (next(self._next_connection_id), app)
            connection_id, app = self._connections[sock]
            self._counted[(counted, app)] += 1
            return connection_id

    @staticmethod
    def _no_reply(request):
        # An unacknowledged write (w:0) asks for no reply at all.
        return isinstance(request, mockupdb.OpMsg) and request.flags & mockupdb.OP_MSG_FLAGS["moreToCome"]

    def _reply(self, request, reply):
        if not self._no_reply(request):
            request.replies(reply)
        return True

    def _reply_error(self, request, code, message):
        if not self._no_reply(request):
            request.command_err(code=code, errmsg=message)
        return True

    # Commands ---------------------------------------------------------------

    def hello(self, db, doc, connection_id):
        reply = {
            "ismaster": True,
            "maxBsonObjectSize": 16 * 1024 * 1024,
            "maxMessageSizeBytes": 48000000,
            "maxWriteBatchSize": 100000,
            "localTime": datetime.datetime.utcnow(),
            "minWireVersion": MIN_WIRE_VERSION,
            "maxWireVersion": MAX_WIRE_VERSION,
            "readOnly": False,
            "connectionId": connection_id,
            "topologyVersion": {"processId": self.process_id, "counter": bson.int64.Int64(0)},
        }
        if "hello" in doc:
            reply["isWritablePrimary"] = True
        if doc.get("helloOk"):
            reply["helloOk"] = True
        if self.sessions:
            reply["logicalSessionTimeoutMinutes"] = LOGICAL_SESSION_TIMEOUT_MINUTES
        return reply

    def ok(self, db, doc):
        return {}

    def _count(self, counted, doc):
        with self._connection_lock:
            if "appName" in doc:
                return {"n": self._counted[(counted, doc["appName"])]}
            return {"n": sum(n for (name, _), n in self._counted.items() if name == counted)}

    def stand_in_hellos(self, db, doc):
        return self._count("hello", doc)

    def stand_in_end_sessions(self, db, doc):
        return self._count("endsessions", doc)

    def build_info(self, db, doc):
        return {"version": SERVER_VERSION, "versionArray": [4, 2, 0, 0], "maxBsonObjectSize": 16 * 1024 * 1024}

    def kill_cursors(self, db, doc):
        # Every cursor is answered in one batch (id 0), so none is ever open.
        return {"cursorsKilled": [], "cursorsNotFound": list(doc.get("cursors", [])),
                "cursorsAlive": [], "cursorsUnknown": []}

    def get_more(self, db, doc):
        raise CommandError(43, "cursor id %s not found" % doc.get("getMore"))

    def _collection(self, db, doc, key):
        name = doc.get(key)
        if not isinstance(name, str) or not name:
            raise CommandError(CODE_BAD_VALUE, "collection name must be a non-empty text")
        return self.client[db][name]

    @staticmethod
    def _cursor(db, coll, docs):
        return {"cursor": {"id": 0, "ns": "%s.%s" % (db, coll), "firstBatch": list(docs)}}

    def find(self, db, doc):
        coll = self._collection(db, doc, "find")
        kwargs = {}
        if doc.get("projection"):
            kwargs["projection"] = doc["projection"]
        cursor = coll.find(doc.get("filter") or {}, **kwargs)
        if doc.get("sort"):
            cursor = cursor.sort(list(doc["sort"].items()))
        if doc.get("skip"):
            cursor = cursor.skip(int(doc["skip"]))
        limit = int(doc.get("limit") or 0)
        if limit:
            cursor = cursor.limit(abs(limit))
        return self._cursor(db, coll.name, cursor)

    def aggregate(self, db, doc):
        coll = self._collection(db, doc, "aggregate")
        pipeline = doc.get("pipeline")
        if not isinstance(pipeline, list):
            raise CommandError(CODE_BAD_VALUE, "'pipeline' option must be specified as an array")
        return self._cursor(db, coll.name, coll.aggregate(pipeline))

    def count(self, db, doc):
        coll = self._collection(db, doc, "count")
        return {"n": coll.count_documents(doc.get("query") or {})}

    def insert(self, db, doc):
        coll = self._collection(db, doc, "insert")
        n, errors = 0, []
        for i, item in enumerate(doc.get("documents", [])):
            try:
                coll.insert_one(item)
                n += 1
            except pymongo.errors.DuplicateKeyError as e:
                errors.append({"index": i, "code": CODE_DUPLICATE_KEY, "errmsg": str(e)})
                if doc.get("ordered", True):
                    break
        return self._write_reply({"n": n}, errors)

    def update(self, db, doc):
        coll = self._collection(db, doc, "update")
        n, modified, upserted, errors = 0, 0, [], []
        for i, u in enumerate(doc.get("updates", [])):
            try:
                spec, change = u.get("q") or {}, u.get("u")
                upsert = bool(u.get("upsert", False))
                if isinstance(change, list):
                    raise CommandError(CODE_BAD_VALUE, "update pipelines are not supported")
                is_operator = bool(change) and all(k.startswith("$") for k in change)
                if u.get("multi"):
                    if not is_operator:
                        raise CommandError(CODE_BAD_VALUE, "multi update only works with $ operators")
                    result = coll.update_many(spec, change, upsert=upsert)
                elif is_operator:
                    result = coll.update_one(spec, change, upsert=upsert)
                else:
                    result = coll.replace_one(spec, change or {}, upsert=upsert)
                n += result.matched_count
                modified += result.modified_count
                if result.upserted_id is not None:
                    n += 1
                    upserted.append({"index": i, "_id": result.upserted_id})
            except (CommandError, pymongo.errors.PyMongoError, ValueError, TypeError) as e:
                code = getattr(e, "code", None) or CODE_BAD_VALUE
                errors.append({"index": i, "code": code, "errmsg": str(e)})
                if doc.get("ordered", True):
                    break
        reply = {"n": n, "nModified": modified}
        if upserted:
            reply["upserted"] = upserted
        return self._write_reply(reply, errors)

    def delete(self, db, doc):
        coll = self._collection(db, doc, "delete")
        n = 0
        for d in doc.get("deletes", []):
            spec = d.get("q") or {}
            if int(d.get("limit", 0)) == 1:
                n += coll.delete_one(spec).deleted_count
            else:
                n += coll.delete_many(spec).deleted_count
        return {"n": n}

    @staticmethod
    def _write_reply(reply, errors):
        if errors:
            reply["writeErrors"] = errors
        return reply

    def list_databases(self, db, doc):
        names = self.client.list_database_names()
        dbs = [{"name": n, "sizeOnDisk": 0, "empty": False} for n in names]
        if doc.get("nameOnly"):
            dbs = [{"name": n} for n in names]
        return {"databases": dbs, "totalSize": 0}

    def list_collections(self, db, doc):
        names = self.client[db].list_collection_names()
        return self._cursor(db, "$cmd.listCollections",
                            [{"name": n, "type": "collection", "options": {}, "info": {"readOnly": False}}
                             for n in names])

    def create(self, db, doc):
        name = self._collection(db, doc, "create").name
        if name in self.client[db].list_collection_names():
            raise CommandError(48, "Collection already exists. NS: %s.%s" % (db, name))
        self.client[db].create_collection(name)
        return {}

    def drop(self, db, doc):
        name = self._collection(db, doc, "drop").name
        if name not in self.client[db].list_collection_names():
            raise CommandError(26, "ns not found")
        self.client[db].drop_collection(name)
        return {"ns": "%s.%s" % (db, name), "nIndexesWas": 1}

    def drop_database(self, db, doc):
        self.client.drop_database(db)
        return {"dropped": db}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--pidfile")
    parser.add_argument("--sessions", action="store_true",
                        help="announce logicalSessionTimeoutMinutes, so that clients use server sessions")
    args = parser.parse_args()

    stand_in = StandIn(sessions=args.sessions)
    # No request time-out: a connection may stay idle between tests.
    server = mockupdb.MockupDB(port=args.port, request_timeout=int(1e6))
    server._address = ("127.0.0.1", args.port)  # loopback only, never "localhost" lookups
    server.autoresponds(stand_in.handle)
    server.run()

    if args.pidfile:
        with open(args.pidfile, "w") as f:
            f.write("%d\n" % os.getpid())

    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    print("mongo stand-in: listening on 127.0.0.1:%d" % server.port, file=sys.stderr, flush=True)
    while not stop.wait(1):
        pass
    server.stop()


if __name__ == "__main__":
    main()
