/* The store every check starts from, made in the check's role: the store
   object (...01) with its root folder (...02), a folder "Inbox" (...A1) and
   a never-synchronized folder "Local" (...A4). */

execute procedure CREATE_STORE(x'00000000000000000000000000000001', 7, x'00000000000000000000000000000002',
                               x'00000000000000000000000000000003', x'00000000000000000000000000000004',
                               x'00000000000000000000000000000005', 'owner@example.com',
                               x'00000000000000000000000000000006', 1);
execute procedure CREATE_FOLDER(x'000000000000000000000000000000A1', x'00000000000000000000000000000002',
                                'Inbox', 1, 'F');
execute procedure CREATE_FOLDER(x'000000000000000000000000000000A4', x'00000000000000000000000000000002',
                                'Local', 1, 'T');
commit;
