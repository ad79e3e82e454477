/* Store database procedures of the synchronizator's side: acknowledging the
   changes it has sent to the server, finding objects by their server
   identifier, and telling whether local changes wait to be sent. */

set term ^ ;

/* Acknowledges what the synchronizator sent of an object version: the
   property changes when PROPS_CHANGED still holds the value it sent
   (OLD_PROPS_CHANGED), the move when HAS_MOVED still holds OLD_HAS_MOVED; two
   old values of 0 acknowledge both whatever the row holds. Acknowledged
   properties lose their client mark (flag bit 1), and the values a client
   deleted (flag bit 2) go for good. ERROR_CODE 1 tells that the client changed
   the object again after a non-zero value was sent. */
create procedure PROCESS_CHANGED_FLAGS (
  OBJECT_ID T_OBJECT_ID,
  OBJECT_VERSION T_OBJECT_VERSION_ID,
  OBJECT_TYPE T_OBJECT_TYPE,
  OLD_HAS_MOVED integer,
  OLD_PROPS_CHANGED integer)
returns (ERROR_CODE integer)
as
declare variable transactional type of T_BOOLEAN;
declare variable current_moved integer;
declare variable current_props integer;
declare variable was_new type of T_BOOLEAN;
declare variable props_done type of T_BOOLEAN;
declare variable moved_done type of T_BOOLEAN;
declare variable new_moved integer;
declare variable new_props integer;
begin
  execute procedure OBJECT_IS_TRANSACTIONAL(:OBJECT_TYPE) returning_values :transactional;
  current_moved = 0;
  current_props = 0;
  was_new = 'F';
  if (transactional = 'T' or OLD_HAS_MOVED <> 0 or OLD_PROPS_CHANGED <> 0) then
  begin
    current_moved = null;
    current_props = null;
    was_new = null;
    select HAS_MOVED, PROPS_CHANGED, IS_NEW from OBJECT where OBJECT_VERSION = :OBJECT_VERSION
      into :current_moved, :current_props, :was_new;
    if (OLD_HAS_MOVED = 0 and OLD_PROPS_CHANGED = 0) then
    begin
      current_moved = 0;
      current_props = 0;
    end
  end

  ERROR_CODE = iif((OLD_HAS_MOVED <> 0 and current_moved is distinct from OLD_HAS_MOVED)
                   or (OLD_PROPS_CHANGED <> 0 and current_props is distinct from OLD_PROPS_CHANGED), 1, 0);
  props_done = iif(current_props = OLD_PROPS_CHANGED, 'T', 'F');
  moved_done = iif(current_moved = OLD_HAS_MOVED, 'T', 'F');
  new_props = current_props;
  new_moved = current_moved;

  if (props_done = 'T') then
  begin
    delete from PROPERTY where OBJECT_VERSION = :OBJECT_VERSION and bin_and(FLAGS, 2) <> 0;
    update PROPERTY set FLAGS = bin_and(FLAGS, bin_not(1))
      where OBJECT_VERSION = :OBJECT_VERSION and bin_and(FLAGS, 1) <> 0;
    /* Clearing bits 1 and 2 takes the client mark off every inline string
       and, with its value, the deletion mark off one a client deleted. */
    update OBJECT set
        X0037001F = iif(bin_and(FLAGS_X0037001F, 2) <> 0, null, X0037001F),
        LONG_X0037001F = iif(bin_and(FLAGS_X0037001F, 2) <> 0, null, LONG_X0037001F),
        FLAGS_X0037001F = bin_and(FLAGS_X0037001F, bin_not(3)),
        X0E04001F = iif(bin_and(FLAGS_X0E04001F, 2) <> 0, null, X0E04001F),
        LONG_X0E04001F = iif(bin_and(FLAGS_X0E04001F, 2) <> 0, null, LONG_X0E04001F),
        FLAGS_X0E04001F = bin_and(FLAGS_X0E04001F, bin_not(3)),
        X0E03001F = iif(bin_and(FLAGS_X0E03001F, 2) <> 0, null, X0E03001F),
        LONG_X0E03001F = iif(bin_and(FLAGS_X0E03001F, 2) <> 0, null, LONG_X0E03001F),
        FLAGS_X0E03001F = bin_and(FLAGS_X0E03001F, bin_not(3)),
        X0C1F001F = iif(bin_and(FLAGS_X0C1F001F, 2) <> 0, null, X0C1F001F),
        LONG_X0C1F001F = iif(bin_and(FLAGS_X0C1F001F, 2) <> 0, null, LONG_X0C1F001F),
        FLAGS_X0C1F001F = bin_and(FLAGS_X0C1F001F, bin_not(3)),
        X0C1A001F = iif(bin_and(FLAGS_X0C1A001F, 2) <> 0, null, X0C1A001F),
        LONG_X0C1A001F = iif(bin_and(FLAGS_X0C1A001F, 2) <> 0, null, LONG_X0C1A001F),
        FLAGS_X0C1A001F = bin_and(FLAGS_X0C1A001F, bin_not(3)),
        X0065001F = iif(bin_and(FLAGS_X0065001F, 2) <> 0, null, X0065001F),
        LONG_X0065001F = iif(bin_and(FLAGS_X0065001F, 2) <> 0, null, LONG_X0065001F),
        FLAGS_X0065001F = bin_and(FLAGS_X0065001F, bin_not(3)),
        X0042001F = iif(bin_and(FLAGS_X0042001F, 2) <> 0, null, X0042001F),
        LONG_X0042001F = iif(bin_and(FLAGS_X0042001F, 2) <> 0, null, LONG_X0042001F),
        FLAGS_X0042001F = bin_and(FLAGS_X0042001F, bin_not(3))
      where OBJECT_VERSION = :OBJECT_VERSION;
    new_props = 0;
  end
  if (moved_done = 'T') then
    new_moved = 0;

  if (props_done = 'T' or moved_done = 'T') then
  begin
    update OBJECT set IS_NEW = 'F', HAS_MOVED = :new_moved, PROPS_CHANGED = :new_props,
        NESTED_CHANGED = iif(:props_done = 'T', 'F', NESTED_CHANGED)
      where OBJECT_VERSION = :OBJECT_VERSION;
    /* A save after the upload made a newer version that carries the same
       marks: the acknowledged move and newness hold for it too. */
    if (transactional = 'T') then
    begin
      if (new_moved = 0) then
        update OBJECT set IS_NEW = 'F', HAS_MOVED = 0
          where ID = :OBJECT_ID and IS_VISIBLE = 'T' and HAS_MOVED = :current_moved;
      else if (was_new = 'T') then
        update OBJECT set IS_NEW = 'F' where ID = :OBJECT_ID and IS_VISIBLE = 'T';
    end
  end
end^

/* The visible object that carries a server identifier; null when none does. */
create procedure FIND_ID_ACCORDING_SID (SID T_OBJECT_SID)
returns (FOUND_ID T_OBJECT_ID)
as
declare variable found integer;
declare variable candidate T_OBJECT_ID;
begin
  if (current_role = 'CLIENT') then
    exception EX_DENY;
  FOUND_ID = null;
  found = 0;
  for select o.ID from SID s join OBJECT o on o.OBJECT_VERSION = s.OBJECT_VERSION
      where s.SID = :SID and o.IS_VISIBLE = 'T'
      into :candidate
  do
  begin
    found = found + 1;
    if (found > 1) then
      exception EX_DB_CORRUPTED;
    FOUND_ID = candidate;
  end
end^

/* 'F' while a visible, not soft-deleted message newer than FROM_VERSION holds
   local changes that the synchronizator must send: in a folder of the IPM
   subtree when neither the message nor its folder is marked never-synchronize
   (0xAF0D), or in any folder that is the server's outbox (0xAF0C "OUTBOX", in
   any case). */
create procedure PROFILE_IS_SYNCHRONIZED (FROM_VERSION T_OBJECT_VERSION_ID)
returns (IS_SYNCHRONIZED T_BOOLEAN)
as
begin
  IS_SYNCHRONIZED = 'T';
  if (exists(select 1 from OBJECT m join OBJECT f on f.OBJECT_VERSION = m.PARENT_VERSION
               where m.OBJECT_TYPE = 'me' and m.IS_VISIBLE = 'T' and m.SOFTDELETED = 'F'
                 and m.OBJECT_VERSION > :FROM_VERSION
                 and (m.IS_NEW = 'T' or m.HAS_MOVED <> 0 or m.PROPS_CHANGED <> 0 or m.NESTED_CHANGED = 'T')
                 and f.OBJECT_TYPE = 'fo')) then
    IS_SYNCHRONIZED = 'F';
end^

set term ; ^
