-- The fixture day of the report tests: known tickets over two days of two queues (01 Internal,
-- 02 Surgery) and two workers (1001, 1002), all times UTC (the tests run the report with TZ=UTC).
-- Rows only: the tables are the server's own (a new SqliteStore, or a server started on a new
-- file, makes them); the tests then run this file on the database. What the report must find in
-- it is worked out in tests/server/ReportTest.cpp.
--
-- 2026-07-01, times of day (wait = call - arrival, service = end - begin):
--   A001 arr 08:10, called 08:30 by 1001 (wait 20:00), begun 08:31, ended 08:41 (10:00), score 5
--   A002 arr 08:20, called 08:50 by 1001 (30:00), begun 08:50, ended 09:10 (20:00), score 4
--   B001 arr 08:40, called 09:00 by 1002 (20:00), begun 09:01, ended 09:21 (20:00), score 3
--   A003 arr 09:05, called 09:20 by 1001 (15:00), never begun, ended 09:25 (0:00)
--   A004 arr 09:30, hung up by 1001 at 09:40 (not served)
--   B002 arr 09:50, called 10:00 by 1002 (10:00), begun 10:00, ended 10:30 (30:00), score 5
--   A005 arr 10:15, closed by the daily reset at 23:59 (kind "reset": not served)
--   B003 arr 23:50, called 2026-07-02 00:10 by 1002 (20:00), begun 00:10, ended 00:20 (10:00)
-- 2026-07-02:
--   A006 arr 08:30, called 08:45 by 1001 (15:00), begun 08:45, ended 08:55 (10:00), score 2

INSERT INTO tickets (uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at, open) VALUES (1, 'A001', 'Ann', '01', '', '01', 0, 1, 1782893400, 0);
INSERT INTO tickets (uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at, open) VALUES (2, 'A002', 'Bob', '01', '', '01', 0, 2, 1782894000, 0);
INSERT INTO tickets (uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at, open) VALUES (3, 'B001', 'Cai', '02', '', '02', 0, 3, 1782895200, 0);
INSERT INTO tickets (uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at, open) VALUES (4, 'A003', 'Dee', '01', '', '01', 0, 4, 1782896700, 0);
INSERT INTO tickets (uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at, open) VALUES (5, 'A004', 'Eve', '01', '', '01', 0, 5, 1782898200, 0);
INSERT INTO tickets (uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at, open) VALUES (6, 'B002', 'Fay', '02', '', '02', 0, 6, 1782899400, 0);
INSERT INTO tickets (uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at, open) VALUES (7, 'A005', 'Gus', '01', '', '01', 0, 7, 1782900900, 0);
INSERT INTO tickets (uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at, open) VALUES (8, 'B003', 'Hal', '02', '', '02', 0, 8, 1782949800, 0);
INSERT INTO tickets (uid, id, name, queue_id, holder, last_queue_id, state, position, arrived_at, open) VALUES (9, 'A006', 'Ida', '01', '', '01', 0, 9, 1782981000, 0);
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (1, 'arrived', '01', '', 1782893400);  -- 2026-07-01 08:10
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (2, 'arrived', '01', '', 1782894000);  -- 2026-07-01 08:20
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (1, 'called', '01', '1001', 1782894600);  -- 2026-07-01 08:30
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (1, 'begun', '01', '1001', 1782894660);  -- 2026-07-01 08:31
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (3, 'arrived', '02', '', 1782895200);  -- 2026-07-01 08:40
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (1, 'ended', '01', '1001', 1782895260);  -- 2026-07-01 08:41
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (2, 'called', '01', '1001', 1782895800);  -- 2026-07-01 08:50
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (2, 'begun', '01', '1001', 1782895800);  -- 2026-07-01 08:50
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (3, 'called', '02', '1002', 1782896400);  -- 2026-07-01 09:00
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (3, 'begun', '02', '1002', 1782896460);  -- 2026-07-01 09:01
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (4, 'arrived', '01', '', 1782896700);  -- 2026-07-01 09:05
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (2, 'ended', '01', '1001', 1782897000);  -- 2026-07-01 09:10
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (4, 'called', '01', '1001', 1782897600);  -- 2026-07-01 09:20
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (3, 'ended', '02', '1002', 1782897660);  -- 2026-07-01 09:21
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (4, 'ended', '01', '1001', 1782897900);  -- 2026-07-01 09:25
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (5, 'arrived', '01', '', 1782898200);  -- 2026-07-01 09:30
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (5, 'hungup', '01', '1001', 1782898800);  -- 2026-07-01 09:40
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (6, 'arrived', '02', '', 1782899400);  -- 2026-07-01 09:50
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (6, 'called', '02', '1002', 1782900000);  -- 2026-07-01 10:00
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (6, 'begun', '02', '1002', 1782900000);  -- 2026-07-01 10:00
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (7, 'arrived', '01', '', 1782900900);  -- 2026-07-01 10:15
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (6, 'ended', '02', '1002', 1782901800);  -- 2026-07-01 10:30
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (8, 'arrived', '02', '', 1782949800);  -- 2026-07-01 23:50
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (7, 'reset', '01', '', 1782950340);  -- 2026-07-01 23:59
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (8, 'called', '02', '1002', 1782951000);  -- 2026-07-02 00:10
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (8, 'begun', '02', '1002', 1782951000);  -- 2026-07-02 00:10
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (8, 'ended', '02', '1002', 1782951600);  -- 2026-07-02 00:20
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (9, 'arrived', '01', '', 1782981000);  -- 2026-07-02 08:30
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (9, 'called', '01', '1001', 1782981900);  -- 2026-07-02 08:45
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (9, 'begun', '01', '1001', 1782981900);  -- 2026-07-02 08:45
INSERT INTO events (uid, kind, queue_id, worker_id, at) VALUES (9, 'ended', '01', '1001', 1782982500);  -- 2026-07-02 08:55
INSERT INTO scores (worker_id, ticket_id, queue_id, score, begin_at, end_at, at) VALUES ('1001', 'A001', '01', 5, 1782894660, 1782895260, 1782895260);
INSERT INTO scores (worker_id, ticket_id, queue_id, score, begin_at, end_at, at) VALUES ('1001', 'A002', '01', 4, 1782895800, 1782897000, 1782897060);
INSERT INTO scores (worker_id, ticket_id, queue_id, score, begin_at, end_at, at) VALUES ('1002', 'B001', '02', 3, 1782896460, 1782897660, 1782897720);
INSERT INTO scores (worker_id, ticket_id, queue_id, score, begin_at, end_at, at) VALUES ('1002', 'B002', '02', 5, 1782900000, 1782901800, 1782901860);
INSERT INTO scores (worker_id, ticket_id, queue_id, score, begin_at, end_at, at) VALUES ('1001', 'A006', '01', 2, 1782981900, 1782982500, 1782982560);
INSERT INTO counters VALUES ('01', 6), ('02', 3);
