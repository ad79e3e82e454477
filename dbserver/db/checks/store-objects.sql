/* The store and its folders as the fixture made them, folders by name, what
   opening an object reads, and the generators behind versions, numbers and
   change marks. */

set term ^ ;

/* The store object is its own parent and holds the root folder; each folder
   has its counters and a place in the folder tree. */
execute block
as
declare store_id char(16) character set octets;
declare store_version bigint;
declare root bigint;
declare inbox bigint;
declare n integer;
declare is_new char(1);
begin
  select STORE_ID, STORE_VERSION from GET_STORE_KEY into :store_id, :store_version;
  execute procedure CHECK_BYTES('store id', store_id, x'00000000000000000000000000000001');
  select count(*) from OBJECT
    where OBJECT_VERSION = :store_version and PARENT_VERSION = :store_version and OBJECT_TYPE = 'st'
    into :n;
  execute procedure CHECK_NUMBER('store row', n, 1);
  execute procedure CHECK_TRUE('versions start in the store''s own range',
                               store_version > ORDER_TO_INITIAL_VERSION(1));
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'00000000000000000000000000000002') returning_values :root;
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000A1') returning_values :inbox;
  select count(*) from OBJECT where OBJECT_VERSION = :root and PARENT_VERSION = :store_version and OBJECT_TYPE = 'fo'
    into :n;
  execute procedure CHECK_NUMBER('root folder under the store', n, 1);
  select count(*) from PROPERTY_BY_VERSION_VIEW_PROC(:root)
    where (PROP_ID = 0x3001 and STRING = '') or (PROP_ID = 0x3601 and NUMBER = 0)
    into :n;
  execute procedure CHECK_NUMBER('root folder name and type', n, 2);
  select count(*) from FOLDER_COUNTS r join FOLDER_COUNTS i on i.FOLDER_VERSION = :inbox
    where r.FOLDER_VERSION = :root and i.LEFT_INDEX > r.LEFT_INDEX and i.RIGHT_INDEX < r.RIGHT_INDEX
    into :n;
  execute procedure CHECK_NUMBER('Inbox inside the root''s interval', n, 1);
  select IS_NEW from OBJECT where OBJECT_VERSION = :inbox into :is_new;
  execute procedure CHECK_TEXT('new mark of a folder', is_new, iif(current_role = 'CLIENT', 'T', 'F'));
  select count(*) from PROPERTY
    where OBJECT_VERSION = :inbox
      and ((PROP_ID = 0x3001 and STRING = 'Inbox') or (PROP_ID = 0x3601 and NUMBER = 1)
           or (PROP_ID = 0x300B and BINARY = x'000000000000000000000000000000A1')
           or (PROP_ID = 0x3004 and STRING = '') or (PROP_ID in (0x3007, 0x670A) and NUMBER > 0))
    into :n;
  execute procedure CHECK_NUMBER('first folder properties', n, 6);
end^

/* Folder names: unique under a parent without regard to case; the
   never-synchronize mark when asked or inherited; the container class of a
   search folder. */
execute block
as
declare result_code integer;
declare folder_version bigint;
declare creation_time bigint;
declare set_sync_never char(1);
declare found char(16) character set octets;
declare n integer;
declare refused integer;
begin
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000A7', x'00000000000000000000000000000002',
                                  'INBOX', 1, 'F')
    returning_values :result_code, :folder_version, :creation_time, :set_sync_never;
  execute procedure CHECK_NUMBER('name taken', result_code, 1);
  execute procedure CHECK_TRUE('no folder made', folder_version is null);
  execute procedure CHECK_TEXT('no sync-never on a refusal', set_sync_never, 'F');

  execute procedure CREATE_FOLDER(x'000000000000000000000000000000A5', x'000000000000000000000000000000A4',
                                  'Below local', 1, 'F')
    returning_values :result_code, :folder_version, :creation_time, :set_sync_never;
  execute procedure CHECK_NUMBER('created', result_code, 0);
  execute procedure CHECK_TEXT('sync-never inherited', set_sync_never, 'T');
  select count(*) from PROPERTY where OBJECT_VERSION = :folder_version and PROP_ID = 0xAF0D - 0x10000 and NUMBER = 1
    into :n;
  execute procedure CHECK_NUMBER('sync-never stored', n, 1);

  execute procedure CREATE_FOLDER(x'000000000000000000000000000000A6', x'000000000000000000000000000000A1',
                                  'Finder', 2, 'F')
    returning_values :result_code, :folder_version, :creation_time, :set_sync_never;
  execute procedure CHECK_TEXT('no sync-never', set_sync_never, 'F');
  select count(*) from PROPERTY
    where OBJECT_VERSION = :folder_version
      and ((PROP_ID = 0x3613 and STRING = 'IPF.Note') or PROP_ID = 0xAF0D - 0x10000)
    into :n;
  execute procedure CHECK_NUMBER('search folder container class only', n, 1);
  select count(*) from PROPERTY where OBJECT_VERSION = :folder_version and PROP_ID = 0x3007 and NUMBER = :creation_time
    into :n;
  execute procedure CHECK_NUMBER('creation time returned', n, 1);

  execute procedure FIND_FOLDER_BY_NAME(x'00000000000000000000000000000002', 'inBOX') returning_values :found;
  execute procedure CHECK_BYTES('found without regard to case', found, x'000000000000000000000000000000A1');
  execute procedure FIND_FOLDER_BY_NAME_CS(x'00000000000000000000000000000002', 'inBOX') returning_values :found;
  execute procedure CHECK_TRUE('case matters', found is null);
  execute procedure FIND_FOLDER_BY_NAME_CS(x'00000000000000000000000000000002', 'Inbox') returning_values :found;
  execute procedure CHECK_BYTES('found with case', found, x'000000000000000000000000000000A1');
  execute procedure FIND_FOLDER_BY_NAME(x'000000000000000000000000000000A1', 'Inbox') returning_values :found;
  execute procedure CHECK_TRUE('only among the children', found is null);

  refused = 0;
  begin
    execute procedure CREATE_FOLDER(x'000000000000000000000000000000A1', x'00000000000000000000000000000002',
                                    'Another', 1, 'F')
      returning_values :result_code, :folder_version, :creation_time, :set_sync_never;
    when exception EX_OBJECT_EXISTS do refused = 1;
  end
  execute procedure CHECK_NUMBER('a visible id again', refused, 1);
  refused = 0;
  begin
    execute procedure CREATE_FOLDER(x'000000000000000000000000000000A8', x'000000000000000000000000000000FF',
                                    'Orphan', 1, 'F')
      returning_values :result_code, :folder_version, :creation_time, :set_sync_never;
    when exception EX_NO_PARENT do refused = 1;
  end
  execute procedure CHECK_NUMBER('a missing parent', refused, 1);
end^

/* The IPM subtree: its root folder is 2, what lies below it 1, the rest 0. */
execute block
as
declare result_code integer;
declare ipm bigint;
declare below bigint;
declare creation_time bigint;
declare set_sync_never char(1);
declare location integer;
begin
  update STORE set IPM_ROOT_GUID = x'000000000000000000000000000000E1';
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000E1', x'00000000000000000000000000000002',
                                  'IPM', 1, 'F')
    returning_values :result_code, :ipm, :creation_time, :set_sync_never;
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000E2', x'000000000000000000000000000000E1',
                                  'Mail', 1, 'F')
    returning_values :result_code, :below, :creation_time, :set_sync_never;
  select IPM_LOCATION from OBJECT where OBJECT_VERSION = :ipm into :location;
  execute procedure CHECK_NUMBER('IPM root', location, 2);
  select IPM_LOCATION from OBJECT where OBJECT_VERSION = :below into :location;
  execute procedure CHECK_NUMBER('below the IPM root', location, 1);
  execute procedure SHOULD_BE_IPM(:below, x'000000000000000000000000000000E3') returning_values :location;
  execute procedure CHECK_NUMBER('deeper', location, 1);
  select IPM_LOCATION from OBJECT where ID = x'000000000000000000000000000000A1' into :location;
  execute procedure CHECK_NUMBER('outside', location, 0);
end^

/* Reading an object for opening it: its keys, the store's, folder type,
   rights (255 without PR_NAMED_MY_RIGHTS) and the headers-only state that
   only clients see. */
execute block
as
declare v bigint;
declare creation_time bigint;
declare object_version bigint;
declare object_type char(2);
declare store_id char(16) character set octets;
declare store_version bigint;
declare store_base integer;
declare folder_type bigint;
declare headers_only char(1);
declare headers_only_value bigint;
declare parent_acl bigint;
declare object_acl bigint;
declare softdeleted char(1);
declare unread char(1);
declare inbox bigint;
begin
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000A1') returning_values :inbox;
  execute procedure GET_OBJECT_DATA_BY_ID(x'000000000000000000000000000000A1')
    returning_values :object_version, :object_type, :store_id, :store_version, :store_base, :folder_type,
                     :headers_only, :headers_only_value, :parent_acl, :object_acl, :softdeleted, :unread;
  execute procedure CHECK_NUMBER('folder version', object_version, inbox);
  execute procedure CHECK_TEXT('folder type code', object_type, 'fo');
  execute procedure CHECK_BYTES('store', store_id, x'00000000000000000000000000000001');
  execute procedure CHECK_NUMBER('store base', store_base, 7);
  execute procedure CHECK_NUMBER('folder type', folder_type, 1);
  execute procedure CHECK_NUMBER('full rights', object_acl, 255);
  execute procedure CHECK_NUMBER('full rights of the parent', parent_acl, 255);
  execute procedure CHECK_TEXT('not soft-deleted', softdeleted, 'F');

  execute procedure CREATE_NUMERIC_PROPERTY(:inbox, 0xAF0A - 0x10000, 3, 0, 3);
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000A1', 'me')
    returning_values :v, :creation_time;
  update OBJECT set IS_VISIBLE = 'T' where OBJECT_VERSION = :v;
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0xAF0A - 0x10000, 3, 0, 9);
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0xAF0F - 0x10000, 3, 0, 1);
  execute procedure GET_OBJECT_DATA_BY_ID(x'000000000000000000000000000000B1')
    returning_values :object_version, :object_type, :store_id, :store_version, :store_base, :folder_type,
                     :headers_only, :headers_only_value, :parent_acl, :object_acl, :softdeleted, :unread;
  execute procedure CHECK_TEXT('message type code', object_type, 'me');
  execute procedure CHECK_NUMBER('message rights', object_acl, 9);
  execute procedure CHECK_NUMBER('folder rights', parent_acl, 3);
  execute procedure CHECK_TEXT('headers only', headers_only, iif(current_role = 'CLIENT', 'T', 'F'));
  execute procedure CHECK_NUMBER('headers-only value', headers_only_value, 1);
  execute procedure CHECK_TEXT('unread', unread, 'T');
  execute procedure CHECK_TRUE('no folder type', folder_type is null);

  execute procedure GET_OBJECT_DATA_BY_ID(x'000000000000000000000000000000FF')
    returning_values :object_version, :object_type, :store_id, :store_version, :store_base, :folder_type,
                     :headers_only, :headers_only_value, :parent_acl, :object_acl, :softdeleted, :unread;
  execute procedure CHECK_TRUE('unknown id', object_version is null and object_type is null and store_id is null);

  execute procedure GET_OBJECT_DATA_OF_STORE returning_values :store_id, :store_version, :store_base, :object_acl;
  execute procedure CHECK_BYTES('store of the data', store_id, x'00000000000000000000000000000001');
  execute procedure CHECK_NUMBER('store rights', object_acl, 255);
end^

/* Identity lookups by id and by version; a soft-deleted object disappears
   for clients only. */
execute block
as
declare v bigint;
declare inbox bigint;
declare answer char(1);
declare object_type char(2);
declare parent_id char(16) character set octets;
declare n integer;
declare refused integer;
declare is_client boolean;
begin
  is_client = current_role = 'CLIENT';
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :v;
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000A1') returning_values :inbox;
  execute procedure CHECK_OBJECT_EXISTS(x'000000000000000000000000000000B1') returning_values :answer;
  execute procedure CHECK_TEXT('exists', answer, 'T');
  execute procedure CHECK_OBJECT_KEY_EXISTS(x'000000000000000000000000000000B1', :v) returning_values :answer;
  execute procedure CHECK_TEXT('key exists', answer, 'T');
  execute procedure CHECK_OBJECT_KEY_EXISTS(x'000000000000000000000000000000B1', :inbox) returning_values :answer;
  execute procedure CHECK_TEXT('key of another object', answer, 'F');
  execute procedure GET_OBJECT_TYPE_BY_ID(x'000000000000000000000000000000B1') returning_values :object_type;
  execute procedure CHECK_TEXT('type by id', object_type, 'me');
  execute procedure GET_OBJECT_TYPE_BY_VERSION(:inbox) returning_values :object_type;
  execute procedure CHECK_TEXT('type by version', object_type, 'fo');
  select VAL from GET_PARENT_ID_BY_ID(x'000000000000000000000000000000B1') into :parent_id;
  execute procedure CHECK_BYTES('parent by id', parent_id, x'000000000000000000000000000000A1');
  select VAL from GET_PARENT_ID_BY_VERSION(:inbox) into :parent_id;
  execute procedure CHECK_BYTES('parent by version', parent_id, x'00000000000000000000000000000002');
  select VAL from GET_OBJECT_ID(:inbox) into :parent_id;
  execute procedure CHECK_BYTES('id of a version', parent_id, x'000000000000000000000000000000A1');
  execute procedure CHECK_ANY_RECIPIENT_EXISTS(:v) returning_values :answer;
  execute procedure CHECK_TEXT('no recipient', answer, 'F');
  insert into RECIPIENT (OBJECT_VERSION, X30000003) values (:v, 0);
  execute procedure CHECK_ANY_RECIPIENT_EXISTS(:v) returning_values :answer;
  execute procedure CHECK_TEXT('a recipient', answer, 'T');

  update OBJECT set SOFTDELETED = 'T' where OBJECT_VERSION = :v;
  execute procedure CHECK_OBJECT_EXISTS(x'000000000000000000000000000000B1') returning_values :answer;
  execute procedure CHECK_TEXT('soft-deleted exists', answer, iif(is_client, 'F', 'T'));
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :v;
  execute procedure CHECK_TRUE('soft-deleted version', (v is null) = is_client);
  select count(*) from GET_PARENT_ID_BY_ID(x'000000000000000000000000000000B1') into :n;
  execute procedure CHECK_NUMBER('parent of a soft-deleted object', n, iif(is_client, 0, 1));

  refused = 0;
  begin
    execute procedure CHECK_NO_SUCH_OBJECT_EXISTS(x'000000000000000000000000000000B1');
    when exception EX_OBJECT_EXISTS do refused = 1;
  end
  execute procedure CHECK_NUMBER('a soft-deleted id is still taken', refused, 1);
  update OBJECT set DELETION_TIME = current_timestamp where ID = x'000000000000000000000000000000B1';
  execute procedure CHECK_NO_SUCH_OBJECT_EXISTS(x'000000000000000000000000000000B1');
end^

/* Generators: versions, row numbers, change marks that are never 0. */
execute block
as
declare a bigint;
declare b bigint;
declare n integer;
declare first_number bigint;
declare last_number bigint;
declare tables_version integer;
declare procedures_version integer;
declare answer char(1);
declare refused integer;
begin
  execute procedure GET_NEXT_OBJECT_VERSION returning_values :a;
  execute procedure HIGHEST_ACTUAL_VERSION returning_values :b;
  execute procedure CHECK_NUMBER('highest version', b, a);
  select count(*), min(NEXT_VERSION), max(NEXT_VERSION) from GET_ROW_IDS(3) into :n, :first_number, :last_number;
  execute procedure CHECK_NUMBER('row numbers', n, 3);
  execute procedure CHECK_NUMBER('consecutive numbers', last_number - first_number, 2);
  select count(*) from GET_ROW_IDS(0) into :n;
  execute procedure CHECK_NUMBER('no row number', n, 0);
  execute procedure OBJECT_IS_TRANSACTIONAL('fo') returning_values :answer;
  execute procedure CHECK_TEXT('folders are written in place', answer, 'F');
  execute procedure OBJECT_IS_TRANSACTIONAL('at') returning_values :answer;
  execute procedure CHECK_TEXT('attachments are transacted', answer, 'T');

  refused = 0;
  begin
    execute procedure GET_DATABASE_VERSION returning_values :tables_version, :procedures_version;
    when exception EX_UNEXPECTED do refused = 1;
  end
  execute procedure CHECK_NUMBER('versions without the info row', refused, 1);
  insert into INFO (FAILED_CONV_ORB_VERSION, FAILED_CONV_BOUNDARY) values ('1.0', 0);
  execute procedure GET_DATABASE_VERSION returning_values :tables_version, :procedures_version;
  execute procedure CHECK_NUMBER('tables version', tables_version, 14);
  execute procedure CHECK_NUMBER('procedures version', procedures_version, 30);
end^

set term ; ^

alter sequence GEN_CHANGE_ID restart with 4294967295;
alter sequence GEN_MOVE_ID restart with 8589934591;
commit;

set term ^ ;

execute block
as
declare mark integer;
begin
  execute procedure GET_NEXT_PROPS_CHANGED returning_values :mark;
  execute procedure CHECK_NUMBER('change mark after the low half wraps', mark, 1);
  execute procedure GET_NEXT_HAS_MOVED returning_values :mark;
  execute procedure CHECK_NUMBER('move mark after the low half wraps', mark, 1);
end^

set term ; ^
commit;
