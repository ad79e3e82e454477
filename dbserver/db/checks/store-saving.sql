/* The life of a message (...B1) in the Inbox (...A1): created as a shadow
   with its first properties, saved new, given an attachment (...C1) holding
   an embedded message (...D1), edited in a shadow and saved again, and two
   edits of the same version saved one after the other. The folder counts
   follow each step; only a client leaves change marks. */

set term ^ ;

/* A new message is an invisible row with its first properties. */
execute block
as
declare v bigint;
declare creation_time bigint;
declare n integer;
declare refused integer;
begin
  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000A1', 'me')
    returning_values :v, :creation_time;
  execute procedure CHECK_TRUE('created', v is not null);
  select count(*) from OBJECT
    where OBJECT_VERSION = :v and IS_VISIBLE = 'F' and UNREAD = 'T' and X0E04001F = '' and X0E03001F = ''
    into :n;
  execute procedure CHECK_NUMBER('an invisible unread row', n, 1);
  select count(*) from SCHEDULED_CLEANUPS where ID = x'000000000000000000000000000000B1' into :n;
  execute procedure CHECK_NUMBER('listed for the cleanup until saved', n, 1);
  select count(*) from PROPERTY
    where OBJECT_VERSION = :v
      and ((PROP_ID = 0x0E17 and NUMBER = 0) or (PROP_ID = 0x0E08 and NUMBER = 0) or (PROP_ID = 0x0E07 and NUMBER = 0)
           or (PROP_ID = 0x0E1B and NUMBER = 0) or (PROP_ID = 0x3007 and NUMBER = :creation_time)
           or (PROP_ID = 0x3008 and NUMBER = :creation_time) or (PROP_ID = 0x0E02 and STRING = '')
           or (PROP_ID = 0x001A and STRING = 'IPM'))
    into :n;
  execute procedure CHECK_NUMBER('first properties', n, 8);
  select count(*) from PROPERTY where OBJECT_VERSION = :v into :n;
  execute procedure CHECK_NUMBER('no other property', n, 8);
  execute procedure CHECK_NUMBER('content count before the save',
                                 (select CONTENT_COUNT from FOLDER_COUNTS f join OBJECT o on o.OBJECT_VERSION = f.FOLDER_VERSION
                                    where o.ID = x'000000000000000000000000000000A1'), 0);

  refused = 0;
  begin
    execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B1', x'000000000000000000000000000000A1', 'me')
      returning_values :v, :creation_time;
    when exception EX_OBJECT_EXISTS do refused = 1;
  end
  execute procedure CHECK_NUMBER('an id taken twice', refused, 1);
  refused = 0;
  begin
    execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B9', x'00000000000000000000000000000001', 'me')
      returning_values :v, :creation_time;
    when exception EX_NO_PARENT do refused = 1;
  end
  execute procedure CHECK_NUMBER('a message outside a folder', refused, 1);
end^

/* Saving it new puts it into the folder and its counts. */
execute block
as
declare v bigint;
declare visible bigint;
declare inbox bigint;
declare parent_version bigint;
declare object_id char(16) character set octets;
declare unread char(1);
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
declare commit_time bigint;
declare n integer;
declare refused integer;
declare is_new char(1);
begin
  select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' into :v;
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000A1') returning_values :inbox;
  execute procedure CREATE_STRING_PROPERTY(:v, 0x0037, 0x1F, 0, 'Hello');
  execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000A1')
    returning_values :parent_version, :object_id, :unread, :content_delta, :unread_delta, :assoc_delta, :commit_time;
  execute procedure CHECK_NUMBER('parent version', parent_version, inbox);
  execute procedure CHECK_BYTES('object id', object_id, x'000000000000000000000000000000B1');
  execute procedure CHECK_TEXT('unread', unread, 'T');
  execute procedure CHECK_NUMBER('content delta', content_delta, 1);
  execute procedure CHECK_NUMBER('unread delta', unread_delta, 1);
  execute procedure CHECK_NUMBER('associated delta', assoc_delta, 0);
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :visible;
  execute procedure CHECK_NUMBER('visible version', visible, v);
  execute procedure CHECK_NUMBER('content count', (select VAL from COMPUTED_GET_CONTENT_COUNT(:inbox)), 1);
  execute procedure CHECK_NUMBER('unread count', (select VAL from COMPUTED_GET_UNREAD_COUNT(:inbox)), 1);
  execute procedure CHECK_NUMBER('associated count', (select VAL from COMPUTED_GET_ASSOC_COUNT(:inbox)), 0);
  select count(*) from PROPERTY where OBJECT_VERSION = :v and PROP_ID = 0x6709 and NUMBER = :commit_time into :n;
  execute procedure CHECK_NUMBER('local commit time', n, 1);
  select count(*) from PROPERTY where OBJECT_VERSION = :inbox and PROP_ID = 0x670A and NUMBER = :commit_time into :n;
  execute procedure CHECK_NUMBER('folder''s latest commit time', n, 1);
  select IS_NEW from OBJECT where OBJECT_VERSION = :v into :is_new;
  execute procedure CHECK_TEXT('new mark', is_new, iif(current_role = 'CLIENT', 'T', 'F'));

  refused = 0;
  begin
    execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000A1')
      returning_values :parent_version, :object_id, :unread, :content_delta, :unread_delta, :assoc_delta, :commit_time;
    when exception EX_DB_CORRUPTED do refused = 1;
  end
  execute procedure CHECK_NUMBER('saved new twice', refused, 1);

  execute procedure CREATE_SHADOW_MESSAGE(x'000000000000000000000000000000B2', x'000000000000000000000000000000A1', 'am')
    returning_values :v, :commit_time;
  refused = 0;
  begin
    execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000A4')
      returning_values :parent_version, :object_id, :unread, :content_delta, :unread_delta, :assoc_delta, :commit_time;
    when exception EX_NO_PARENT do refused = 1;
  end
  execute procedure CHECK_NUMBER('saved into another folder', refused, 1);
  execute procedure SAVE_NEW_MESSAGE(:v, x'000000000000000000000000000000A1')
    returning_values :parent_version, :object_id, :unread, :content_delta, :unread_delta, :assoc_delta, :commit_time;
  execute procedure CHECK_NUMBER('associated message content delta', content_delta, 0);
  execute procedure CHECK_NUMBER('associated message delta', assoc_delta, 1);
  execute procedure CHECK_NUMBER('content count with an associated message', (select VAL from COMPUTED_GET_CONTENT_COUNT(:inbox)), 1);
  execute procedure CHECK_NUMBER('associated count after its save', (select VAL from COMPUTED_GET_ASSOC_COUNT(:inbox)), 1);
end^

/* Sub-objects are made without parent and hung into the message by its
   save; the tree of them lists each parent before its children. */
execute block
as
declare v bigint;
declare attach bigint;
declare attach_number bigint;
declare embedded bigint;
declare n integer;
declare refused integer;
declare nested char(1);
declare changed bigint;
declare row_no integer;
declare parent_id char(16) character set octets;
declare child_id char(16) character set octets;
declare child_version bigint;
declare child_type char(2);
begin
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :v;
  execute procedure CREATE_SHADOW_ATTACH(x'000000000000000000000000000000C1', x'000000000000000000000000000000B1')
    returning_values :attach, :attach_number;
  execute procedure CHECK_NUMBER('attachment number from the generator', attach_number, gen_id(GEN_OBJECT_NUMBER, 0));
  select count(*) from PROPERTY
    where OBJECT_VERSION = :attach
      and ((PROP_ID = 0x0E21 and NUMBER = :attach_number) or (PROP_ID = 0x3705 and NUMBER = 0))
    into :n;
  execute procedure CHECK_NUMBER('attachment number and method', n, 2);
  select count(*) from OBJECT where OBJECT_VERSION = :attach and PARENT_VERSION is null and IS_VISIBLE = 'F'
    into :n;
  execute procedure CHECK_NUMBER('an attachment without parent', n, 1);

  execute procedure CREATE_SHADOW_EMBEDDED_MESSAGE(x'000000000000000000000000000000D1', x'000000000000000000000000000000B1')
    returning_values :embedded;
  select count(*) from PROPERTY where OBJECT_VERSION = :embedded and PROP_ID in (0x0E17, 0x0E08) into :n;
  execute procedure CHECK_NUMBER('no status or size on an embedded message', n, 0);
  select count(*) from PROPERTY
    where OBJECT_VERSION = :embedded and PROP_ID = 0x300B and BINARY = x'000000000000000000000000000000D1'
    into :n;
  execute procedure CHECK_NUMBER('search key of an embedded message', n, 1);

  execute procedure HAS_ATTACH_STORAGE_PROP(:attach) returning_values :nested;
  execute procedure CHECK_TEXT('no storage yet', nested, 'F');
  execute procedure CREATE_BINARY_PROPERTY(:attach, 0xAF1B - 0x10000, 0x102, 0, x'00');
  execute procedure HAS_ATTACH_STORAGE_PROP(:attach) returning_values :nested;
  execute procedure CHECK_TEXT('storage', nested, 'T');
  execute procedure CREATE_LONG_BINARY_PROPERTY(:attach, 0x3701, 0x102, 0, lpad('', 1000, 'd'));

  execute procedure ATTACH_MESSAGE_SUBOBJECT(:v, :attach);
  execute procedure ATTACH_MESSAGE_SUBOBJECT(:attach, :embedded);
  refused = 0;
  begin
    execute procedure ATTACH_MESSAGE_SUBOBJECT(:v, -1);
    when exception EX_DB_CORRUPTED do refused = 1;
  end
  execute procedure CHECK_NUMBER('attaching a missing row', refused, 1);

  row_no = 0;
  for select PARENT_ID, CHILD_ID, CHILD_VERSION, CHILD_TYPE from GET_SAVED_CHILDREN_TREE(x'000000000000000000000000000000B1')
        into :parent_id, :child_id, :child_version, :child_type
  do
  begin
    row_no = row_no + 1;
    if (row_no = 1) then
    begin
      execute procedure CHECK_BYTES('first parent', parent_id, x'000000000000000000000000000000B1');
      execute procedure CHECK_BYTES('first child', child_id, x'000000000000000000000000000000C1');
      execute procedure CHECK_NUMBER('first child version', child_version, attach);
      execute procedure CHECK_TEXT('first child type', child_type, 'at');
    end
    else
    begin
      execute procedure CHECK_BYTES('second parent', parent_id, x'000000000000000000000000000000C1');
      execute procedure CHECK_BYTES('second child', child_id, x'000000000000000000000000000000D1');
      execute procedure CHECK_NUMBER('second child version', child_version, embedded);
      execute procedure CHECK_TEXT('second child type', child_type, 'em');
    end
  end
  execute procedure CHECK_NUMBER('children listed', row_no, 2);

  execute procedure MARK_CHILDREN_CHANGED(:v) returning_values :changed;
  select NESTED_CHANGED from OBJECT where OBJECT_VERSION = :v into :nested;
  execute procedure CHECK_TEXT('children changed mark', nested, iif(current_role = 'CLIENT', 'T', 'F'));
  execute procedure CHECK_NUMBER('returned change value', changed, (select VAL from COMPUTED_GET_OBJECT_CHANGED(:v)));
end^

/* An edit goes to a shadow copy of the visible version; saving it makes it
   the visible version, with the sub-objects, and moves the unread count
   when the edit read the message. */
execute block
as
declare original bigint;
declare shadow bigint;
declare inbox bigint;
declare n integer;
declare changed bigint;
declare props_changed integer;
declare modified_flags char(1);
declare parent_version bigint;
declare unread char(1);
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
declare commit_time bigint;
declare mod_time bigint;
begin
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :original;
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000A1') returning_values :inbox;
  insert into RECIPIENT (OBJECT_VERSION, X30000003, X3001001F, X0C150003) values (:original, 2, 'Bea', 1);
  insert into RECIPIENT (OBJECT_VERSION, X30000003, X3001001F, X0C150003) values (:original, 1, 'Al', 2);

  execute procedure COPY_TO_SHADOW_OBJECT(:original) returning_values :shadow;
  select count(*) from OBJECT s join OBJECT o on o.OBJECT_VERSION = :original
    where s.OBJECT_VERSION = :shadow and s.IS_VISIBLE = 'F' and s.ID = o.ID and s.PARENT_VERSION = o.PARENT_VERSION
      and s.UNREAD = o.UNREAD and s.X0037001F = 'Hello' and s.IS_NEW = o.IS_NEW
    into :n;
  execute procedure CHECK_NUMBER('shadow like the original', n, 1);
  select count(*) from RECIPIENT where OBJECT_VERSION = :shadow into :n;
  execute procedure CHECK_NUMBER('recipients of the shadow', n, 2);

  execute procedure CREATE_NUMERIC_PROPERTY(:shadow, 0x0E07, 3, 0, 1);
  execute procedure CREATE_STRING_PROPERTY(:shadow, 0x0037, 0x1F, 0, 'Hello again');
  execute procedure MARK_OBJECT_PROPERTY_CHANGED(:shadow, 'T') returning_values :changed;
  select PROPS_CHANGED from OBJECT where OBJECT_VERSION = :shadow into :props_changed;
  execute procedure CHECK_TRUE('change mark of a client only', (props_changed <> 0) = (current_role = 'CLIENT'));
  execute procedure CHECK_NUMBER('change value returned', changed, (select VAL from COMPUTED_GET_OBJECT_CHANGED(:shadow)));
  execute procedure CHECK_NUMBER('unread count while editing', (select VAL from COMPUTED_GET_UNREAD_COUNT(:inbox)), 1);

  execute procedure SAVE_EXISTING_MESSAGE(x'000000000000000000000000000000B1', :shadow, :original, 'F')
    returning_values :modified_flags, :parent_version, :unread, :content_delta, :unread_delta, :assoc_delta, :commit_time;
  execute procedure CHECK_TEXT('unread state changed', modified_flags, 'T');
  execute procedure CHECK_NUMBER('parent', parent_version, inbox);
  execute procedure CHECK_TEXT('now read', unread, 'F');
  execute procedure CHECK_NUMBER('content delta of an edit', content_delta, 0);
  execute procedure CHECK_NUMBER('unread delta of an edit', unread_delta, -1);
  execute procedure CHECK_NUMBER('unread count after reading', (select VAL from COMPUTED_GET_UNREAD_COUNT(:inbox)), 0);
  execute procedure CHECK_NUMBER('content count after the edit', (select VAL from COMPUTED_GET_CONTENT_COUNT(:inbox)), 1);
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :changed;
  execute procedure CHECK_NUMBER('the shadow is visible', changed, shadow);
  select count(*) from OBJECT where OBJECT_VERSION = :original and IS_VISIBLE = 'F' into :n;
  execute procedure CHECK_NUMBER('the original is invisible', n, 1);
  select count(*) from OBJECT where PARENT_VERSION = :shadow and ID = x'000000000000000000000000000000C1' into :n;
  execute procedure CHECK_NUMBER('the attachment follows', n, 1);
  select count(*) from GET_SAVED_CHILDREN_TREE(x'000000000000000000000000000000B1') into :n;
  execute procedure CHECK_NUMBER('sub-objects after the save', n, 2);
  select NUMBER from PROPERTY where OBJECT_VERSION = :shadow and PROP_ID = 0x3008 into :mod_time;
  execute procedure CHECK_TRUE('modification time set by a client only',
                               (mod_time = commit_time) = (current_role = 'CLIENT'));
  select count(*) from PROPERTY where OBJECT_VERSION = :shadow and PROP_ID = 0x6709 and NUMBER = :commit_time
    into :n;
  execute procedure CHECK_NUMBER('commit time of the edit', n, 1);
end^

/* Two edits of the same version: the second save finds another version
   visible and is refused, unless a client forces it; the synchronizator may
   not force. */
execute block
as
declare original bigint;
declare first_edit bigint;
declare second_edit bigint;
declare n integer;
declare refused integer;
declare modified_flags char(1);
declare parent_version bigint;
declare unread char(1);
declare content_delta integer;
declare unread_delta integer;
declare assoc_delta integer;
declare commit_time bigint;
declare props_changed integer;
begin
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :original;
  execute procedure COPY_TO_SHADOW_OBJECT(:original) returning_values :first_edit;
  execute procedure COPY_TO_SHADOW_OBJECT(:original) returning_values :second_edit;
  update PROPERTY set FLAGS = 0 where OBJECT_VERSION = :second_edit;
  update OBJECT set FLAGS_X0037001F = 0, PROPS_CHANGED = 0 where OBJECT_VERSION = :second_edit;
  execute procedure CREATE_STRING_PROPERTY(:first_edit, 0x0037, 0x1F, 0, 'first');

  execute procedure SAVE_EXISTING_MESSAGE(x'000000000000000000000000000000B1', :first_edit, :original, 'F')
    returning_values :modified_flags, :parent_version, :unread, :content_delta, :unread_delta, :assoc_delta, :commit_time;
  execute procedure CHECK_TEXT('no unread change', modified_flags, 'F');
  execute procedure CHECK_NUMBER('no unread delta', unread_delta, 0);

  refused = 0;
  begin
    execute procedure SAVE_EXISTING_MESSAGE(x'000000000000000000000000000000B1', :second_edit, :original, 'F')
      returning_values :modified_flags, :parent_version, :unread, :content_delta, :unread_delta, :assoc_delta,
                       :commit_time;
    when exception EX_OBJECT_CHANGED do refused = 1;
  end
  execute procedure CHECK_NUMBER('a save over a changed version', refused, 1);

  refused = 0;
  begin
    execute procedure SAVE_EXISTING_MESSAGE(x'000000000000000000000000000000B1', :second_edit, :original, 'T')
      returning_values :modified_flags, :parent_version, :unread, :content_delta, :unread_delta, :assoc_delta,
                       :commit_time;
    when exception EX_DENY do refused = 1;
  end
  execute procedure CHECK_NUMBER('a forced save refused', refused, iif(current_role = 'CLIENT', 0, 1));
  if (current_role = 'CLIENT') then
  begin
    execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000B1') returning_values :original;
    execute procedure CHECK_NUMBER('forced save visible', original, second_edit);
    select count(*) from PROPERTY where OBJECT_VERSION = :second_edit and bin_and(FLAGS, 1) = 0 into :n;
    execute procedure CHECK_NUMBER('values a forced save leaves unmarked', n, 0);
    select count(*) from OBJECT where OBJECT_VERSION = :second_edit and FLAGS_X0037001F = 1 into :n;
    execute procedure CHECK_NUMBER('inline string marked by the forced save', n, 1);
    select PROPS_CHANGED from OBJECT where OBJECT_VERSION = :second_edit into :props_changed;
    execute procedure CHECK_TRUE('forced save marks the change', props_changed <> 0);
  end

  update OBJECT set SOFTDELETED = 'T' where ID = x'000000000000000000000000000000B1' and IS_VISIBLE = 'T';
  refused = 0;
  begin
    select OBJECT_VERSION from OBJECT where ID = x'000000000000000000000000000000B1' and IS_VISIBLE = 'T'
      into :original;
    execute procedure COPY_TO_SHADOW_OBJECT(:original) returning_values :first_edit;
    execute procedure SAVE_EXISTING_MESSAGE(x'000000000000000000000000000000B1', :first_edit, :original, 'F')
      returning_values :modified_flags, :parent_version, :unread, :content_delta, :unread_delta, :assoc_delta,
                       :commit_time;
    when exception EX_OBJECT_DELETED do refused = 1;
  end
  execute procedure CHECK_NUMBER('a save of a soft-deleted message', refused, 1);
end^

/* Change keys come from the object version generator and the store's
   namespace; moves are marked for clients only. */
execute block
as
declare v bigint;
declare change_key varchar(255) character set octets;
declare named_key bigint;
declare second_key varchar(255) character set octets;
declare has_moved integer;
declare n integer;
begin
  execute procedure GET_OBJECT_VISIBLE_VERSION(x'000000000000000000000000000000A1') returning_values :v;
  execute procedure UPDATE_CHANGE_KEY(:v) returning_values :change_key, :named_key;
  execute procedure CHECK_NUMBER('named change key', named_key, gen_id(GEN_OBJECT_VERSION, 0));
  execute procedure CHECK_BYTES('change key', change_key, CREATE_XID_KEY(:named_key, x'00000000000000000000000000000005'));
  select count(*) from PROPERTY
    where OBJECT_VERSION = :v
      and ((PROP_ID = 0x65E2 and BINARY = :change_key) or (PROP_ID = 0xAF28 - 0x10000 and PROP_TYPE = 0x14
                                                            and NUMBER = :named_key))
    into :n;
  execute procedure CHECK_NUMBER('change keys stored', n, 2);
  execute procedure UPDATE_CHANGE_KEY(:v) returning_values :second_key, :named_key;
  execute procedure CHECK_TRUE('a new key each time', second_key <> change_key);

  execute procedure MARK_OBJECT_MOVED(:v);
  select HAS_MOVED from OBJECT where OBJECT_VERSION = :v into :has_moved;
  execute procedure CHECK_TRUE('move mark of a client only', (has_moved <> 0) = (current_role = 'CLIENT'));
end^

set term ; ^
commit;
