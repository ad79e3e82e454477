/* The rows that notifications are built from, and the computed values of a
   small fixture: a saved message (...B1) in the Inbox (...A1) with an
   attachment (...C1) and two recipients, a subfolder (...A2) of the Inbox. */

set term ^ ;

execute block
as
declare v bigint;
declare attach bigint;
declare attach_number bigint;
declare creation_time bigint;
declare parent_version bigint;
declare object_id char(16) character set octets;
declare unread char(1);
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
declare result_code integer;
declare set_sync_never char(1);
begin
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000A1', 'me')
    returning_values :v, :creation_time;
  execute procedure CREATE_STRING_PROPERTY(:v, 0x001A, 0x1F, 0, 'IPM.Note');
  execute procedure CREATE_LONG_STRING_PROPERTY(:v, 0x1000, 0x1F, 0, 'b', lpad('', 1000, 'b'));
  execute procedure CREATE_BINARY_PROPERTY(:v, 0x1009, 0x102, 0, lpad('', 200, 'r'));
  execute procedure CREATE_STRING_PROPERTY(:v, 0x1013, 0x1F, 0, 'ü');
  execute procedure CREATE_NUMERIC_PROPERTY(:v, 0x0E08, 3, 0, 99);
  insert into RECIPIENT (OBJECT_VERSION, X30000003, X3001001F, X0C150003) values (:v, 5, 'Zed', 2);
  insert into RECIPIENT (OBJECT_VERSION, X30000003, X3001001F, X0C150003) values (:v, 1, 'Amy', 1);
  execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000A1')
    returning_values :parent_version, :object_id, :unread, :content_delta, :unread_delta, :assoc_delta, :creation_time;
  execute procedure CREATE_SHADOW_ATTACH(x'000000000000000000000000000000C1', x'000000000000000000000000000000B1')
    returning_values :attach, :attach_number;
  execute procedure CREATE_LONG_BINARY_PROPERTY(:attach, 0x3701, 0x102, 0, lpad('', 3000, 'a'));
  execute procedure CREATE_STRING_PROPERTY(:attach, 0x1000, 0x1F, 0, 'not a body of the message');
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:v, :attach);
  execute procedure CREATE_FOLDER(x'000000000000000000000000000000A2', x'000000000000000000000000000000A1',
                                  'Sub', 1, 'F')
    returning_values :result_code, :parent_version, :creation_time, :set_sync_never;
end^

/* Object, parent, grandparent and store of created, modified, deleted and
   copied objects. */
execute block
as
declare v bigint;
declare object_type char(2);
declare parent_id char(16) character set octets;
declare parent_type char(2);
declare p_parent_id char(16) character set octets;
declare p_parent_type char(2);
declare store_id char(16) character set octets;
declare newmail_class varchar(255) character set utf8;
declare newmail_flags bigint;
declare object_id char(16) character set octets;
declare old_p_parent_id char(16) character set octets;
declare old_p_parent_type char(2);
begin
  execute procedure LOAD_CREATE_EVENT(x'000000000000000000000000000000B1', 'T')
    returning_values :object_type, :parent_id, :parent_type, :p_parent_id, :p_parent_type, :store_id,
                     :newmail_class, :newmail_flags;
  execute procedure CHECK_TEXT('created type', object_type, 'me');
  execute procedure CHECK_BYTES('created parent', parent_id, x'000000000000000000000000000000A1');
  execute procedure CHECK_TEXT('created parent type', parent_type, 'fo');
  execute procedure CHECK_BYTES('created grandparent', p_parent_id, x'00000000000000000000000000000002');
  execute procedure CHECK_TEXT('created grandparent type', p_parent_type, 'fo');
  execute procedure CHECK_BYTES('store', store_id, x'00000000000000000000000000000001');
  execute procedure CHECK_TEXT('new mail class', newmail_class, 'IPM.Note');
  execute procedure CHECK_NUMBER('new mail flags', newmail_flags, 0);
  execute procedure LOAD_CREATE_EVENT(x'000000000000000000000000000000B1', 'F')
    returning_values :object_type, :parent_id, :parent_type, :p_parent_id, :p_parent_type, :store_id,
                     :newmail_class, :newmail_flags;
  execute procedure CHECK_TRUE('no new mail data', newmail_class is null and newmail_flags is null);

  execute procedure LOAD_MODIFY_EVENT(x'000000000000000000000000000000C1')
    returning_values :object_type, :parent_id, :parent_type, :p_parent_id, :p_parent_type, :store_id;
  execute procedure CHECK_TEXT('modified type', object_type, 'at');
  execute procedure CHECK_BYTES('modified parent', parent_id, x'000000000000000000000000000000B1');
  execute procedure CHECK_TEXT('modified parent type', parent_type, 'me');
  execute procedure CHECK_BYTES('modified grandparent', p_parent_id, x'000000000000000000000000000000A1');
  execute procedure LOAD_MODIFY_EVENT(x'00000000000000000000000000000002')
    returning_values :object_type, :parent_id, :parent_type, :p_parent_id, :p_parent_type, :store_id;
  execute procedure CHECK_BYTES('root folder parent', parent_id, x'00000000000000000000000000000001');
  execute procedure CHECK_TEXT('root folder parent type', parent_type, 'st');
  execute procedure CHECK_BYTES('store as its own parent', p_parent_id, x'00000000000000000000000000000001');
  execute procedure LOAD_MODIFY_EVENT(x'000000000000000000000000000000FF')
    returning_values :object_type, :parent_id, :parent_type, :p_parent_id, :p_parent_type, :store_id;
  execute procedure CHECK_TRUE('an unknown object', object_type is null and store_id is null);

  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :v;
  update OBJECT set IS_VISIBLE = 'F', SOFTDELETED = 'T' where OBJECT_VERSION = :v;
  execute procedure LOAD_DELETE_EVENT(:v)
    returning_values :object_id, :object_type, :parent_id, :parent_type, :p_parent_id, :p_parent_type, :store_id;
  execute procedure CHECK_BYTES('deleted id', object_id, x'000000000000000000000000000000B1');
  execute procedure CHECK_TEXT('deleted type', object_type, 'me');
  execute procedure CHECK_BYTES('deleted parent', parent_id, x'000000000000000000000000000000A1');
  execute procedure CHECK_BYTES('deleted grandparent', p_parent_id, x'00000000000000000000000000000002');
  execute procedure CHECK_BYTES('deleted store', store_id, x'00000000000000000000000000000001');
  update OBJECT set IS_VISIBLE = 'T', SOFTDELETED = 'F' where OBJECT_VERSION = :v;

  execute procedure LOAD_COPY_EVENT(x'000000000000000000000000000000A2', x'000000000000000000000000000000A4')
    returning_values :object_type, :parent_id, :parent_type, :p_parent_id, :p_parent_type, :old_p_parent_id,
                     :old_p_parent_type, :store_id;
  execute procedure CHECK_TEXT('copied type', object_type, 'fo');
  execute procedure CHECK_BYTES('copied parent', parent_id, x'000000000000000000000000000000A1');
  execute procedure CHECK_BYTES('copied grandparent', p_parent_id, x'00000000000000000000000000000002');
  execute procedure CHECK_BYTES('old grandparent', old_p_parent_id, x'00000000000000000000000000000002');
  execute procedure CHECK_TEXT('old grandparent type', old_p_parent_type, 'fo');
end^

/* Computed values of the fixture. */
execute block
as
declare v bigint;
declare inbox bigint;
declare sub bigint;
declare store_version bigint;
declare size bigint;
declare n integer;
declare names varchar(100) character set utf8;
begin
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :v;
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000A1') returning_values :inbox;
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000A2') returning_values :sub;
  select STORE_VERSION from STORE into :store_version;

  execute procedure GET_OBJECT_SIZE(:v) returning_values :size;
  execute procedure CHECK_NUMBER('message size: bodies and attachment data', size, 1000 + 200 + 2 + 3000 + 25);
  execute procedure CHECK_NUMBER('message size as computed', (select VAL from COMPUTED_GET_MESSAGE_SIZE(:v)), size);
  execute procedure CHECK_NUMBER('attachment size',
                                 (select VAL from COMPUTED_GET_ATTACH_SIZE((select OBJECT_VERSION from OBJECT
                                                                              where ID = x'000000000000000000000000000000C1'))),
                                 3000 + 25);
  execute procedure CHECK_NUMBER('folder size', (select VAL from COMPUTED_GET_MESSAGE_SIZE(:sub)), 0);

  select list(NAME || ':' || TYPE, ',') from GET_RECIPIENT_NAMES(:v) into :names;
  execute procedure CHECK_TEXT('recipient names in row order', names, 'Amy:1,Zed:2');

  execute procedure CHECK_TEXT('Inbox has a subfolder', (select VAL from COMPUTED_GET_SUBFOLDERS(:inbox)), 'T');
  execute procedure CHECK_TEXT('no subfolder', (select VAL from COMPUTED_GET_SUBFOLDERS(:sub)), 'F');
  update OBJECT set SOFTDELETED = 'T' where OBJECT_VERSION = :sub;
  execute procedure CHECK_TEXT('a soft-deleted subfolder', (select VAL from COMPUTED_GET_SUBFOLDERS(:inbox)),
                               iif(current_role = 'CLIENT', 'F', 'T'));
  update OBJECT set SOFTDELETED = 'F' where OBJECT_VERSION = :sub;

  execute procedure CHECK_NUMBER('content count', (select VAL from COMPUTED_GET_CONTENT_COUNT(:inbox)), 1);
  execute procedure CHECK_NUMBER('unread count', (select VAL from COMPUTED_GET_UNREAD_COUNT(:inbox)), 1);
  execute procedure CHECK_NUMBER('associated count', (select VAL from COMPUTED_GET_ASSOC_COUNT(:inbox)), 0);
  execute procedure CHECK_NUMBER('count of a version without counters', (select VAL from COMPUTED_GET_CONTENT_COUNT(:v)), 0);

  update OBJECT set IS_NEW = 'F', HAS_MOVED = 0, PROPS_CHANGED = 0, NESTED_CHANGED = 'F' where OBJECT_VERSION = :v;
  execute procedure CHECK_TEXT('nothing to pass on', (select VAL from COMPUTED_GET_CONTENT_CHANGED(:inbox)), 'F');
  update OBJECT set PROPS_CHANGED = 5 where OBJECT_VERSION = :v;
  execute procedure CHECK_TEXT('a changed message', (select VAL from COMPUTED_GET_CONTENT_CHANGED(:inbox)),
                               iif(current_role = 'CLIENT', 'F', 'T'));
  execute procedure CHECK_NUMBER('object changed value', (select VAL from COMPUTED_GET_OBJECT_CHANGED(:v)),
                                 CHANGES_COMBINE(5, 0, 'F', 'F'));
  execute procedure CHECK_NUMBER('changed value of no object', (select VAL from COMPUTED_GET_OBJECT_CHANGED(-1)), 0);
  update OBJECT set PROPS_CHANGED = 0, SOFTDELETED = 'T' where OBJECT_VERSION = :v;
  execute procedure CHECK_TEXT('a soft-deleted message', (select VAL from COMPUTED_GET_CONTENT_CHANGED(:inbox)),
                               iif(current_role = 'CLIENT', 'F', 'T'));
  update OBJECT set SOFTDELETED = 'F' where OBJECT_VERSION = :v;

  execute procedure CREATE_NUMERIC_PROPERTY(:store_version, 0x340D, 3, 0, 0x40000);
  execute procedure CREATE_BINARY_PROPERTY(:store_version, 0x0FFF, 0x102, 0, x'00000000AB');
  execute procedure CHECK_NUMBER('store support mask', (select VAL from COMPUTED_GET_STORE_SUPPORT_MASK(:v)), 0x40000);
  execute procedure CHECK_BYTES('store entry id', (select VAL from COMPUTED_GET_STORE_ENTRY_ID(:v)), x'00000000AB');
  execute procedure CHECK_TEXT('parent display name', (select VAL from COMPUTED_GET_PARENT_DISPLAY(:v)), 'Inbox');
  execute procedure CHECK_NUMBER('rights by default', (select VAL from COMPUTED_GET_FOLDER_ACL(:inbox)), 255);
  execute procedure CREATE_NUMERIC_PROPERTY(:inbox, 0xAF0A - 0x10000, 3, 0, 0x23);
  execute procedure CHECK_NUMBER('rights', (select VAL from COMPUTED_GET_FOLDER_ACL(:inbox)), 0x23);
  execute procedure CHECK_BYTES('source key', (select VAL from COMPUTED_GET_SOURCE_KEY(:v)),
                                CREATE_XID_KEY(7, x'000000000000000000000000000000B1'));

  delete from SCHEDULED_CLEANUPS;
  execute procedure CHECK_NUMBER('orphan flags of a sound store', (select VAL from COMPUTED_GET_ORPHAN_FLAGS), 0);
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B5', x'000000000000000000000000000000A1', 'me')
    returning_values :size, :size;
  execute procedure CHECK_NUMBER('an invisible row', (select VAL from COMPUTED_GET_ORPHAN_FLAGS), 1);
  insert into PROPERTY (OBJECT_VERSION, PROP_ID, PROP_TYPE, FLAGS, NUMBER) values (-5, 1, 3, 0, 1);
  execute procedure CHECK_NUMBER('and a property without object', (select VAL from COMPUTED_GET_ORPHAN_FLAGS), 3);
end^

set term ; ^
commit;
