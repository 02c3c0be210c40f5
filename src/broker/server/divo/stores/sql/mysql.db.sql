-- Schema of the streaming SQL store on MariaDB or MySQL (InnoDB). The store
-- creates no table: load this once into an empty database, e.g.
--   mariadb torvan < mysql.db.sql
CREATE TABLE IF NOT EXISTS ServerInfo (uniquerow INT DEFAULT 1, id VARCHAR(1024), proto BLOB, version INTEGER, PRIMARY KEY (uniquerow)) DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS Clients (id VARCHAR(512), hbinbox TEXT, proto BLOB, PRIMARY KEY (id)) DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS Channels (id BIGINT, name VARCHAR(1024) NOT NULL, maxseq BIGINT UNSIGNED DEFAULT 0, maxmsgs INTEGER DEFAULT 0, maxbytes BIGINT DEFAULT 0, maxage BIGINT DEFAULT 0, deleted BOOL DEFAULT FALSE, PRIMARY KEY (id), INDEX Idx_ChannelsName (name(256))) DEFAULT CHARSET=utf8mb4;
CREATE TABLE IF NOT EXISTS Messages (id BIGINT, seq BIGINT UNSIGNED, timestamp BIGINT, size INTEGER, data MEDIUMBLOB, CONSTRAINT PK_MsgKey PRIMARY KEY(id, seq), INDEX Idx_MsgsTimestamp (timestamp));
CREATE TABLE IF NOT EXISTS Subscriptions (id BIGINT, subid BIGINT UNSIGNED, lastsent BIGINT UNSIGNED DEFAULT 0, proto BLOB, deleted BOOL DEFAULT FALSE, CONSTRAINT PK_SubKey PRIMARY KEY(id, subid));
CREATE TABLE IF NOT EXISTS SubsPending (subid BIGINT UNSIGNED, `row` BIGINT UNSIGNED, seq BIGINT UNSIGNED DEFAULT 0, lastsent BIGINT UNSIGNED DEFAULT 0, pending MEDIUMBLOB, acks MEDIUMBLOB, CONSTRAINT PK_MsgPendingKey PRIMARY KEY(subid, `row`), INDEX Idx_SubsPendingSeq (seq));
CREATE TABLE IF NOT EXISTS StoreLock (id VARCHAR(30), tick BIGINT UNSIGNED DEFAULT 0) DEFAULT CHARSET=utf8mb4;
