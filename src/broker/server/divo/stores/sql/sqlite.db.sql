-- Schema of the streaming SQL store on SQLite. The store creates no table
-- (and no database file): load this once, e.g.
--   sqlite3 /var/lib/torvan/store.db < sqlite.db.sql
PRAGMA journal_mode=WAL;
CREATE TABLE IF NOT EXISTS ServerInfo (uniquerow INTEGER DEFAULT 1, id TEXT, proto BLOB, version INTEGER, PRIMARY KEY (uniquerow));
CREATE TABLE IF NOT EXISTS Clients (id TEXT, hbinbox TEXT, proto BLOB, PRIMARY KEY (id));
CREATE TABLE IF NOT EXISTS Channels (id INTEGER, name TEXT NOT NULL, maxseq INTEGER DEFAULT 0, maxmsgs INTEGER DEFAULT 0, maxbytes INTEGER DEFAULT 0, maxage INTEGER DEFAULT 0, deleted BOOL DEFAULT FALSE, PRIMARY KEY (id));
CREATE INDEX IF NOT EXISTS Idx_ChannelsName ON Channels (name);
CREATE TABLE IF NOT EXISTS Messages (id INTEGER, seq INTEGER, timestamp INTEGER, size INTEGER, data BLOB, CONSTRAINT PK_MsgKey PRIMARY KEY(id, seq));
CREATE INDEX IF NOT EXISTS Idx_MsgsTimestamp ON Messages (timestamp);
CREATE TABLE IF NOT EXISTS Subscriptions (id INTEGER, subid INTEGER, lastsent INTEGER DEFAULT 0, proto BLOB, deleted BOOL DEFAULT FALSE, CONSTRAINT PK_SubKey PRIMARY KEY(id, subid));
CREATE TABLE IF NOT EXISTS SubsPending (subid INTEGER, row INTEGER, seq INTEGER DEFAULT 0, lastsent INTEGER DEFAULT 0, pending BLOB, acks BLOB, CONSTRAINT PK_MsgPendingKey PRIMARY KEY(subid, row));
CREATE INDEX IF NOT EXISTS Idx_SubsPendingSeq ON SubsPending (seq);
CREATE TABLE IF NOT EXISTS StoreLock (id TEXT, tick INTEGER DEFAULT 0);
