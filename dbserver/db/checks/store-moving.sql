/* roles: CLIENT SYNCHRONIZATOR
   Moving and copying folders and messages. The tree below the root (...02):
   Inbox (...A1) holding F1 (...F1) with F2 (...F2) and the message B1 with
   an attachment C1, Local (...A4, never synchronized) and F3 (...F3). The
   nested intervals stay consistent through the triggers, and their
   recomputation numbers them without holes. */

set term ^ ;

create procedure SUBTREE_TEXT (ROOT_ID char(16) character set octets)
returns (TEXT varchar(1000))
as
declare level integer;
declare id char(16) character set octets;
declare name varchar(255) character set utf8;
begin
  TEXT = '';
  for select t.OUT_LEVEL, t.OUT_ID from GET_FOLDER_SUBTREE(:ROOT_ID) t into :level, :id do
  begin
    name = null;
    select p.STRING from OBJECT o join PROPERTY p on p.OBJECT_VERSION = o.OBJECT_VERSION
      where o.ID = :id and o.IS_VISIBLE = 'T' and p.PROP_ID = 0x3001
      into :name;
    TEXT = TEXT || coalesce(nullif(name, ''), 'root') || ':' || level || ' ';
  end
  suspend;
end^

execute block
as
declare code integer;
declare v bigint;
declare n bigint;
declare a bigint;
declare id char(16) character set octets;
declare unread char(1);
declare c integer;
declare u integer;
declare s integer;
declare sync_never char(1);
begin
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000F1', x'000000000000000000000000000000A1', 'F1', 1, 'F')
    returning_values :code, :v, :n, :sync_never;
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000F2', x'000000000000000000000000000000F1', 'F2', 1, 'F')
    returning_values :code, :v, :n, :sync_never;
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000F3', x'00000000000000000000000000000002', 'F3', 1, 'F')
    returning_values :code, :v, :n, :sync_never;
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000F1', 'me')
    returning_values :v, :n;
  execute procedure CREATE_STRING_PROPERTY(:v, 0x0037, 0x1F, 0, 'Subject of B1');
  execute procedure CREATE_SHADOW_ATTACH(x'000000000000000000000000000000C1', x'000000000000000000000000000000B1')
    returning_values :a, :n;
  execute procedure CREATE_LONG_BINARY_PROPERTY(:a, 0x3701, 0x102, 0, cast(lpad('', 1000, 'x') as blob sub_type 0));
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:v, :a);
  execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000F1')
    returning_values :n, :id, :unread, :c, :u, :s, :n;
  execute procedure CHECK_TEXT('the tree', (select TEXT from SUBTREE_TEXT(x'00000000000000000000000000000002')),
                               'root:0 Inbox:1 F1:2 F2:3 Local:1 F3:1 ');
  execute procedure CHECK_TEXT('a subtree', (select TEXT from SUBTREE_TEXT(x'000000000000000000000000000000A1')),
                               'Inbox:0 F1:1 F2:2 ');
  execute procedure CHECK_TEXT('an unknown root', (select TEXT from SUBTREE_TEXT(x'000000000000000000000000000000EE')), '');
  execute procedure CHECK_FOLDER_TREE('the first tree');
end^

/* Refusals: one row with the error, nothing changed. */
execute block
as
declare errors varchar(100);
declare error_code integer;
declare dst char(16) character set octets;
declare code integer;
declare v bigint;
declare n bigint;
declare sync_never char(1);
begin
  errors = '';
  for select ERROR_CODE, MC_DST_OBJECT_ID
      from MOVE_OR_COPY_FOLDER('T', 'F', x'000000000000000000000000000000F1', x'000000000000000000000000000000A4',
                               x'000000000000000000000000000000F3', null)
      into :error_code, :dst
  do
    errors = errors || error_code || trim(iif(dst is null, '', '!')) || ' ';
  for select ERROR_CODE, MC_DST_OBJECT_ID
      from MOVE_OR_COPY_FOLDER('T', 'F', x'000000000000000000000000000000F1', x'000000000000000000000000000000A1',
                               x'000000000000000000000000000000EE', null)
      into :error_code, :dst
  do
    errors = errors || error_code || trim(iif(dst is null, '', '!')) || ' ';
  execute procedure CHECK_TEXT('not below the source, no such destination', errors, '1 1 ');

  errors = '';
  for select ERROR_CODE
      from MOVE_OR_COPY_FOLDER('T', 'T', x'000000000000000000000000000000A1', x'00000000000000000000000000000002',
                               x'000000000000000000000000000000F2', null)
      into :error_code
  do
    errors = errors || error_code || ' ';
  for select ERROR_CODE
      from MOVE_OR_COPY_FOLDER('F', 'T', x'000000000000000000000000000000F1', x'000000000000000000000000000000A1',
                               x'000000000000000000000000000000F1', null)
      into :error_code
  do
    errors = errors || error_code || ' ';
  execute procedure CHECK_TEXT('into its own subtree or itself', errors, '2 2 ');

  execute procedure CREATE_FOLDER(x'000000000000000000000000000000F4', x'000000000000000000000000000000F3', 'f1', 1, 'F')
    returning_values :code, :v, :n, :sync_never;
  errors = '';
  for select ERROR_CODE
      from MOVE_OR_COPY_FOLDER('T', 'F', x'000000000000000000000000000000F1', x'000000000000000000000000000000A1',
                               x'000000000000000000000000000000F3', null)
      into :error_code
  do
    errors = errors || error_code || ' ';
  for select ERROR_CODE
      from MOVE_OR_COPY_FOLDER('F', 'F', x'000000000000000000000000000000F1', x'000000000000000000000000000000A1',
                               x'000000000000000000000000000000A1', null)
      into :error_code
  do
    errors = errors || error_code || ' ';
  for select ERROR_CODE
      from MOVE_OR_COPY_FOLDER('T', 'F', x'000000000000000000000000000000F1', x'000000000000000000000000000000A1',
                               x'000000000000000000000000000000A1', null)
      into :error_code
  do
    errors = errors || error_code || ' ';
  execute procedure CHECK_TEXT('a name taken at the destination, in any case; a move onto itself is no row',
                               errors, '4 4 ');
  execute procedure CHECK_TEXT('nothing moved', (select TEXT from SUBTREE_TEXT(x'00000000000000000000000000000002')),
                               'root:0 Inbox:1 F1:2 F2:3 Local:1 F3:1 f1:2 ');
end^

/* F1 moves below F3 under a new name, with its subfolder and message. */
execute block
as
declare rows_seen integer;
declare error_code integer;
declare src_parent char(16) character set octets;
declare src char(16) character set octets;
declare dst_parent char(16) character set octets;
declare dst char(16) character set octets;
declare has_moved integer;
declare props_changed integer;
declare n integer;
declare c integer;
begin
  rows_seen = 0;
  for select ERROR_CODE, MC_SRC_PARENT_ID, MC_SRC_OBJECT_ID, MC_DST_PARENT_ID, MC_DST_OBJECT_ID
      from MOVE_OR_COPY_FOLDER('T', 'F', x'000000000000000000000000000000F1', x'000000000000000000000000000000A1',
                               x'000000000000000000000000000000F3', 'Moved')
      into :error_code, :src_parent, :src, :dst_parent, :dst
  do
  begin
    rows_seen = rows_seen + 1;
    execute procedure CHECK_TRUE('no error', error_code is null);
    execute procedure CHECK_BYTES('source parent', src_parent, x'000000000000000000000000000000A1');
    execute procedure CHECK_BYTES('source', src, x'000000000000000000000000000000F1');
    execute procedure CHECK_BYTES('destination parent', dst_parent, x'000000000000000000000000000000F3');
    execute procedure CHECK_BYTES('the folder itself', dst, x'000000000000000000000000000000F1');
  end
  execute procedure CHECK_NUMBER('one moved folder', rows_seen, 1);
  execute procedure CHECK_TEXT('moved and renamed', (select TEXT from SUBTREE_TEXT(x'00000000000000000000000000000002')),
                               'root:0 Inbox:1 Local:1 F3:1 f1:2 Moved:2 F2:3 ');
  execute procedure CHECK_FOLDER_TREE('after the move');
  select HAS_MOVED, PROPS_CHANGED from OBJECT where ID = x'000000000000000000000000000000F1'
    into :has_moved, :props_changed;
  execute procedure CHECK_TRUE('change marks of a client only',
                               (has_moved <> 0 and props_changed <> 0) = (current_role = 'CLIENT'));
  select f.CONTENT_COUNT from FOLDER_COUNTS f join OBJECT o on o.OBJECT_VERSION = f.FOLDER_VERSION
    where o.ID = x'000000000000000000000000000000F1'
    into :c;
  execute procedure CHECK_NUMBER('the message moved with its folder', c, 1);

  /* Renamed in place: same parent, new name. */
  rows_seen = 0;
  for select MC_DST_OBJECT_ID
      from MOVE_OR_COPY_FOLDER('T', 'F', x'000000000000000000000000000000F4', x'000000000000000000000000000000F3',
                               x'000000000000000000000000000000F3', 'F1 again')
      into :dst
  do
    rows_seen = rows_seen + 1;
  execute procedure CHECK_NUMBER('a rename is one row', rows_seen, 1);

  /* A new name that differs in case only is a rename, not a collision. */
  rows_seen = 0;
  for select MC_DST_OBJECT_ID
      from MOVE_OR_COPY_FOLDER('T', 'F', x'000000000000000000000000000000F2', x'000000000000000000000000000000F1',
                               x'000000000000000000000000000000F1', 'f2')
      into :dst
  do
    rows_seen = rows_seen + 1;
  execute procedure CHECK_NUMBER('a rename in case only is one row', rows_seen, 1);
  rows_seen = 0;
  for select MC_DST_OBJECT_ID
      from MOVE_OR_COPY_FOLDER('T', 'F', x'000000000000000000000000000000F2', x'000000000000000000000000000000F1',
                               x'000000000000000000000000000000F1', 'f2')
      into :dst
  do
    rows_seen = rows_seen + 1;
  execute procedure CHECK_NUMBER('the same name again is no row', rows_seen, 0);

  execute procedure RECOMPUTE_FOLDER_TREE_INDICES;
  execute procedure CHECK_FOLDER_TREE('after the recomputation');
  select count(*) from FOLDER_COUNTS where LEFT_INDEX = 0 and RIGHT_INDEX = 2 * (select count(*) from FOLDER_COUNTS) - 1
    into :n;
  execute procedure CHECK_NUMBER('the root spans every folder without holes', n, 1);
  execute procedure CHECK_TEXT('the same tree', (select TEXT from SUBTREE_TEXT(x'00000000000000000000000000000002')),
                               'root:0 Inbox:1 Local:1 F3:1 Moved:2 f2:3 F1 again:2 ');
end^

/* F3 copied with its subfolders into Local: new ids, the message with its
   attachment, never-synchronized like Local; the source stays. */
execute block
as
declare rows_seen integer;
declare error_code integer;
declare src char(16) character set octets;
declare dst_parent char(16) character set octets;
declare dst char(16) character set octets;
declare copied varchar(400);
declare n integer;
declare c integer;
begin
  rows_seen = 0;
  copied = '';
  for select ERROR_CODE, MC_SRC_OBJECT_ID, MC_DST_PARENT_ID, MC_DST_OBJECT_ID
      from MOVE_OR_COPY_FOLDER('F', 'T', x'000000000000000000000000000000F3', x'00000000000000000000000000000002',
                               x'000000000000000000000000000000A4', null)
      into :error_code, :src, :dst_parent, :dst
  do
  begin
    rows_seen = rows_seen + 1;
    execute procedure CHECK_TRUE('a copied object', error_code is null and dst <> src);
    copied = copied || (select o.OBJECT_TYPE from OBJECT o where o.ID = :dst) || ' ';
  end
  execute procedure CHECK_TEXT('copied folder, subfolders, message', copied, 'fo fo me fo fo ');
  execute procedure CHECK_TEXT('the copy in Local', (select TEXT from SUBTREE_TEXT(x'000000000000000000000000000000A4')),
                               'Local:0 F3:1 Moved:2 f2:3 F1 again:2 ');
  execute procedure CHECK_TEXT('the source stays', (select TEXT from SUBTREE_TEXT(x'000000000000000000000000000000F3')),
                               'F3:0 Moved:1 f2:2 F1 again:1 ');
  execute procedure CHECK_FOLDER_TREE('after the copy');
  select count(*) from OBJECT o join PROPERTY p on p.OBJECT_VERSION = o.OBJECT_VERSION
    where o.OBJECT_TYPE = 'fo' and o.ID not in (x'000000000000000000000000000000A4') and p.PROP_ID = 0xAF0D - 0x10000
      and p.NUMBER = 1
    into :n;
  execute procedure CHECK_NUMBER('the copies are never synchronized', n, 4);
  select count(*) from OBJECT m
      join OBJECT a on a.PARENT_VERSION = m.OBJECT_VERSION and a.OBJECT_TYPE = 'at' and a.IS_VISIBLE = 'T'
      join PROPERTY d on d.OBJECT_VERSION = a.OBJECT_VERSION and d.PROP_ID = 0x3701 and octet_length(d.LONG_BINARY) = 1000
    where m.OBJECT_TYPE = 'me' and m.IS_VISIBLE = 'T' and m.X0037001F = 'Subject of B1' and m.IS_NEW = 'T'
      and m.ID <> x'000000000000000000000000000000B1'
    into :n;
  execute procedure CHECK_NUMBER('the message copied new with its attachment', n, 1);
  select count(*) from FOLDER_COUNTS f join OBJECT o on o.OBJECT_VERSION = f.FOLDER_VERSION
    where f.CONTENT_COUNT = 1 and f.UNREAD_COUNT = 1
    into :c;
  execute procedure CHECK_NUMBER('both folders holding the message count it', c, 2);
end^

/* Moving a synchronized folder into the never-synchronized Local is a copy
   and a deletion of the source. */
execute block
as
declare rows_seen integer;
declare error_code integer;
declare dst char(16) character set octets;
declare n integer;
begin
  rows_seen = 0;
  for select ERROR_CODE, MC_DST_OBJECT_ID
      from MOVE_OR_COPY_FOLDER('T', 'F', x'000000000000000000000000000000F3', x'00000000000000000000000000000002',
                               x'000000000000000000000000000000A4', 'F3 moved')
      into :error_code, :dst
  do
  begin
    rows_seen = rows_seen + 1;
    execute procedure CHECK_TRUE('a new object for each', error_code is null
                                 and dst not in (x'000000000000000000000000000000F3', x'000000000000000000000000000000F1',
                                                 x'000000000000000000000000000000F2', x'000000000000000000000000000000F4',
                                                 x'000000000000000000000000000000B1'));
  end
  execute procedure CHECK_NUMBER('all copied, subfolders included', rows_seen, 5);
  execute procedure CHECK_TEXT('the copy', (select TEXT from SUBTREE_TEXT(x'000000000000000000000000000000A4')),
                               'Local:0 F3:1 Moved:2 f2:3 F1 again:2 F3 moved:1 Moved:2 f2:3 F1 again:2 ');
  select count(*) from OBJECT
    where ID in (x'000000000000000000000000000000F3', x'000000000000000000000000000000F1', x'000000000000000000000000000000F2',
                 x'000000000000000000000000000000F4', x'000000000000000000000000000000B1')
      and SOFTDELETED = 'T' and IS_VISIBLE = iif(current_role = 'CLIENT', 'T', 'F')
    into :n;
  execute procedure CHECK_NUMBER('the source deleted by the role''s rule', n, 5);
  execute procedure CHECK_TEXT('the source out of the tree', (select TEXT from SUBTREE_TEXT(x'00000000000000000000000000000002')),
                               'root:0 Inbox:1 Local:1 F3:2 Moved:3 f2:4 F1 again:3 F3 moved:2 Moved:3 f2:4 F1 again:3 ');
end^

/* Messages: moved between synchronized folders, copied, and moved into a
   never-synchronized folder as copy and delete. */
execute block
as
declare b2 bigint;
declare inbox bigint;
declare f5 bigint;
declare code integer;
declare n bigint;
declare sync_never char(1);
declare result_code integer;
declare src_parent char(16) character set octets;
declare src char(16) character set octets;
declare dst_parent char(16) character set octets;
declare dst char(16) character set octets;
declare src_version bigint;
declare dst_version bigint;
declare c integer;
declare u integer;
declare s integer;
declare refused integer;
declare has_moved integer;
begin
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000F5', x'000000000000000000000000000000A1', 'F5', 1, 'F')
    returning_values :code, :f5, :n, :sync_never;
  execute procedure NEW_MESSAGE(x'000000000000000000000000000000B2', x'000000000000000000000000000000A1', 'me', 0)
    returning_values :b2;
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000A1' into :inbox;

  execute procedure MOVE_OR_COPY_MESSAGE('T', x'000000000000000000000000000000B2', x'000000000000000000000000000000F5',
                                         x'000000000000000000000000000000A1')
    returning_values :result_code, :src_parent, :src, :dst_parent, :dst, :src_version, :dst_version;
  execute procedure CHECK_NUMBER('not in the given folder', result_code, 1);
  execute procedure CHECK_TRUE('no destination when refused', dst is null);
  execute procedure MOVE_OR_COPY_MESSAGE('T', x'000000000000000000000000000000B2', x'000000000000000000000000000000A1',
                                         x'000000000000000000000000000000A1')
    returning_values :result_code, :src_parent, :src, :dst_parent, :dst, :src_version, :dst_version;
  execute procedure CHECK_TRUE('a move into its own folder does nothing', result_code = 0 and dst is null);

  execute procedure MOVE_OR_COPY_MESSAGE('T', x'000000000000000000000000000000B2', null, x'000000000000000000000000000000F5')
    returning_values :result_code, :src_parent, :src, :dst_parent, :dst, :src_version, :dst_version;
  execute procedure CHECK_NUMBER('moved', result_code, 0);
  execute procedure CHECK_BYTES('from its real folder', src_parent, x'000000000000000000000000000000A1');
  execute procedure CHECK_BYTES('the message itself moved', dst, x'000000000000000000000000000000B2');
  execute procedure CHECK_NUMBER('source folder version', src_version, inbox);
  execute procedure CHECK_NUMBER('destination folder version', dst_version, f5);
  select PARENT_VERSION, HAS_MOVED from OBJECT where OBJECT_VERSION = :b2 into :n, :has_moved;
  execute procedure CHECK_NUMBER('re-parented', n, f5);
  execute procedure CHECK_TRUE('moved mark of a client only', (has_moved <> 0) = (current_role = 'CLIENT'));
  select CONTENT_COUNT, UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :c, :u;
  execute procedure CHECK_NUMBER('counts left the source', c + u, 0);
  select CONTENT_COUNT, UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000F5') into :c, :u;
  execute procedure CHECK_NUMBER('content count of the destination', c, 1);
  execute procedure CHECK_NUMBER('unread count of the destination', u, 1);

  execute procedure MOVE_OR_COPY_MESSAGE('F', x'000000000000000000000000000000B2', x'000000000000000000000000000000F5',
                                         x'000000000000000000000000000000A1')
    returning_values :result_code, :src_parent, :src, :dst_parent, :dst, :src_version, :dst_version;
  execute procedure CHECK_TRUE('copied under a new id', result_code = 0 and dst <> x'000000000000000000000000000000B2');
  select CONTENT_COUNT, UNREAD_COUNT from COUNTS_OF(x'000000000000000000000000000000A1') into :c, :u;
  execute procedure CHECK_NUMBER('the copy counts', c + u, 2);
  select count(*) from OBJECT where ID = :dst and IS_VISIBLE = 'T' and IS_NEW = 'T' and PARENT_VERSION = :inbox into :n;
  execute procedure CHECK_NUMBER('a new visible copy', n, 1);

  execute procedure MOVE_OR_COPY_MESSAGE('T', x'000000000000000000000000000000B2', x'000000000000000000000000000000F5',
                                         x'000000000000000000000000000000A4')
    returning_values :result_code, :src_parent, :src, :dst_parent, :dst, :src_version, :dst_version;
  execute procedure CHECK_TRUE('into Local as a copy', result_code = 0 and dst <> x'000000000000000000000000000000B2');
  select count(*) from OBJECT where OBJECT_VERSION = :b2 and SOFTDELETED = 'T'
    and IS_VISIBLE = iif(current_role = 'CLIENT', 'T', 'F')
    into :n;
  execute procedure CHECK_NUMBER('the source deleted', n, 1);
  select CONTENT_COUNT from COUNTS_OF(x'000000000000000000000000000000F5') into :c;
  execute procedure CHECK_NUMBER('left its folder', c, 0);
  select CONTENT_COUNT from COUNTS_OF(x'000000000000000000000000000000A4') into :c;
  execute procedure CHECK_NUMBER('arrived in Local', c, 1);

  refused = 0;
  begin
    execute procedure MOVE_OR_COPY_MESSAGE('X', :dst, null, x'000000000000000000000000000000A1')
      returning_values :result_code, :src_parent, :src, :dst_parent, :dst, :src_version, :dst_version;
    when exception EX_ARGUMENT do refused = 1;
  end
  execute procedure CHECK_NUMBER('neither move nor copy', refused, 1);
  refused = 0;
  begin
    execute procedure MOVE_OR_COPY_MESSAGE('T', :dst, null, x'000000000000000000000000000000EE')
      returning_values :result_code, :src_parent, :src, :dst_parent, :dst, :src_version, :dst_version;
    when exception EX_OBJECT_DELETED do refused = 1;
  end
  execute procedure CHECK_NUMBER('a destination that is gone', refused, 1);
end^

/* The search folders: visible folders of folder type 2, with the store. */
execute block
as
declare code integer;
declare search bigint;
declare n bigint;
declare sync_never char(1);
declare was char(1);
declare deleted bigint;
declare parent_version bigint;
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
declare listed varchar(200);
declare folder_id char(16) character set octets;
declare folder_version bigint;
declare store_id char(16) character set octets;
declare store_version bigint;
begin
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000E1', x'00000000000000000000000000000002', 'Search', 2, 'F')
    returning_values :code, :search, :n, :sync_never;
  listed = '';
  for select FOLDER_ID, FOLDER_VERSION, STORE_ID, STORE_VERSION from GET_SEARCH_FOLDER_LIST
      into :folder_id, :folder_version, :store_id, :store_version
  do
    listed = listed || trim(iif(folder_id = x'000000000000000000000000000000E1' and folder_version = search
                                and store_id = x'00000000000000000000000000000001'
                                and store_version = (select STORE_VERSION from STORE), 'search', '?')) || ' ';
  execute procedure CHECK_TEXT('the search folder listed', listed, 'search ');
  execute procedure DELETE_VISIBLE_OBJECT(x'000000000000000000000000000000E1', 'T', null)
    returning_values :was, :deleted, :parent_version, :content_delta, :unread_delta, :assoc_delta;
  select count(*) from GET_SEARCH_FOLDER_LIST into :n;
  execute procedure CHECK_NUMBER('a soft-deleted one only for the synchronizator', n, iif(current_role = 'CLIENT', 0, 1));
end^

set term ; ^
